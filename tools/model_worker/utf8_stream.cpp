#include "tools/model_worker/utf8_stream.h"

namespace calvadi::agent {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// The length of the sequence `lead` starts, or 0 for a byte that starts none (a continuation
// byte, or a lead that could only encode an overlong form or a value past U+10FFFF).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `byte` may follow the bytes before it. The second byte's range is narrower after some
// leads: that is what rules out overlong forms, surrogates and values past U+10FFFF.
bool fits(unsigned char lead, std::size_t position, unsigned char byte) {
    if (position == 1) {
        switch (lead) {
            case 0xE0: return byte >= 0xA0 && byte <= 0xBF;
            case 0xED: return byte >= 0x80 && byte <= 0x9F;
            case 0xF0: return byte >= 0x90 && byte <= 0xBF;
            case 0xF4: return byte >= 0x80 && byte <= 0x8F;
            default: break;
        }
    }
    return (byte & 0xC0) == 0x80;
}

}  // namespace

std::string Utf8Stream::push(std::string_view bytes) {
    pending_.append(bytes);
    const std::string input = std::move(pending_);
    pending_.clear();
    return convert(input, false);
}

std::string Utf8Stream::finish() {
    const std::string input = std::move(pending_);
    pending_.clear();
    return convert(input, true);
}

// Each maximal ill-formed run (a lead and the continuation bytes that still fitted it) becomes one
// U+FFFD, the replacement practice Unicode recommends.
std::string Utf8Stream::convert(std::string_view bytes, bool final) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = sequence_length(lead);
        if (length == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t valid = 1;
        while (valid < length && i + valid < bytes.size() &&
               fits(lead, valid, static_cast<unsigned char>(bytes[i + valid]))) {
            ++valid;
        }
        if (valid == length) {
            out.append(bytes.substr(i, length));
        } else if (i + valid == bytes.size() && !final) {
            pending_ = bytes.substr(i);  // the next piece may complete it
        } else {
            out += REPLACEMENT;
        }
        i += valid;
    }
    return out;
}

}  // namespace calvadi::agent
