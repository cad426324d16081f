// Lookup keys: lower case without accents, words separated by single spaces, so "São  Paulo",
// "SAO PAULO" and "sao-paulo's" reach the same entries as the builder's folded lists.
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/utf8.h"
#include "research/name_pack.h"

namespace calvadi::research {
namespace {

bool is_word_char(utf8proc_int32_t c) {
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
            return true;
        default:
            return false;
    }
}

bool is_joiner(utf8proc_int32_t c) {
    return c == '\'' || c == '-' || c == 0x2019 || c == 0x2010 || c == 0x2011;
}

// Letters that carry no combining mark to strip but that people write without the stroke.
const char* plain_spelling(utf8proc_int32_t c) {
    switch (c) {
        case 0x00F8: return "o";   // ø
        case 0x0142: return "l";   // ł
        case 0x0111: return "d";   // đ
        case 0x00E6: return "ae";  // æ
        case 0x0153: return "oe";  // œ
        case 0x0131: return "i";   // dotless i
        default: return nullptr;
    }
}

}  // namespace

std::string fold_phrase(std::string_view text) {
    const std::string valid = replace_invalid_utf8(text);
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
        static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
        static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK | UTF8PROC_CASEFOLD));
    if (length < 0) return {};
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
    const std::string_view folded(reinterpret_cast<const char*>(mapped),
                                  static_cast<std::size_t>(length));

    std::vector<std::uint32_t> chars;
    for (std::size_t i = 0; i < folded.size();) {
        std::uint32_t c = 0;
        const std::size_t used = decode_utf8(folded, i, c);
        if (used == 0) break;  // utf8proc writes valid UTF-8; never loop on a bad byte
        i += used;
        chars.push_back(c);
    }
    std::string out;
    bool pending_space = false;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const auto c = static_cast<utf8proc_int32_t>(chars[i]);
        const bool inside_word = i > 0 && i + 1 < chars.size() &&
                                 is_word_char(static_cast<utf8proc_int32_t>(chars[i - 1])) &&
                                 is_word_char(static_cast<utf8proc_int32_t>(chars[i + 1]));
        if (is_joiner(c) && inside_word) {
            out += c == '\'' || c == 0x2019 ? '\'' : '-';
            continue;
        }
        if (!is_word_char(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        if (const char* plain = plain_spelling(c)) {
            out += plain;
        } else {
            append_utf8(out, static_cast<std::uint32_t>(c));
        }
    }
    return out;
}

}  // namespace calvadi::research
