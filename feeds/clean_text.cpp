#include <libxml/HTMLparser.h>

#include <array>
#include <cstdint>

#include "base/utf8.h"
#include "feeds/feed_parser.h"

namespace calvadi::feeds {

namespace {

constexpr std::size_t MAX_TAG_BODY = 400;  // characters between "<" and ">" of a markup tag
constexpr std::size_t MAX_ENTITY_NAME = 32;
constexpr std::uint32_t REPLACEMENT = 0xFFFD;

bool is_space(std::uint32_t code_point) {
    switch (code_point) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return code_point >= 0x2000 && code_point <= 0x200A;
    }
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int digit_value(char c, int base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A character reference or named entity starting at text[at] == '&': its code point and length,
// or a length of 0 when none is there. Numbers that name no character become U+FFFD.
std::size_t decode_reference(std::string_view text, std::size_t at, std::uint32_t& code_point) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        int base = 10;
        if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
            base = 16;
            ++i;
        }
        const std::size_t digits_start = i;
        std::uint32_t value = 0;
        for (int digit; i < text.size() && (digit = digit_value(text[i], base)) >= 0; ++i) {
            if (value <= 0x10FFFF) value = value * base + digit;  // saturates past the range
        }
        if (i == digits_start || i >= text.size() || text[i] != ';') return 0;
        const bool valid = value != 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        code_point = valid ? value : REPLACEMENT;
        return i + 1 - at;
    }
    std::array<char, MAX_ENTITY_NAME + 1> name{};
    std::size_t length = 0;
    while (i < text.size() && is_ascii_alnum(text[i]) && length < MAX_ENTITY_NAME) {
        name[length++] = text[i++];
    }
    if (length == 0 || i >= text.size() || text[i] != ';') return 0;
    const htmlEntityDesc* entity = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.data()));
    if (entity == nullptr) return 0;
    code_point = entity->value;
    return i + 1 - at;
}

// Builds the cleaned text: blanks collapse into one and are written only before a following
// character (so none leads or trails), and nothing is added past `limit` characters.
class CleanWriter {
  public:
    explicit CleanWriter(std::size_t limit) : limit_(limit) {}

    bool full() const { return written_ >= limit_; }

    void blank() {
        if (written_ > 0) pending_blank_ = true;
    }

    void character(std::uint32_t code_point) {
        if (is_space(code_point)) {
            blank();
            return;
        }
        if (pending_blank_) {
            pending_blank_ = false;
            if (!take()) return;
            out_ += ' ';
        }
        if (take()) append_utf8(out_, code_point);
    }

    std::string finish() { return std::move(out_); }

  private:
    bool take() {
        if (written_ >= limit_) return false;
        ++written_;
        return true;
    }

    std::size_t limit_;
    std::size_t written_ = 0;
    bool pending_blank_ = false;
    std::string out_;
};

}  // namespace

std::string clean_text(std::string_view text, std::size_t limit) {
    CleanWriter out(limit);
    // The next ">" at or after the scan position; it only moves forward, so finding tags stays
    // linear even in a text made of nothing but "<".
    std::size_t next_close = 0;
    std::size_t i = 0;
    while (i < text.size() && !out.full()) {
        const char c = text[i];
        if (c == '<') {
            if (next_close != std::string_view::npos && next_close <= i) {
                next_close = text.find('>', i + 1);
            }
            if (next_close != std::string_view::npos && next_close - i - 1 <= MAX_TAG_BODY) {
                out.blank();
                i = next_close + 1;
                continue;
            }
        }
        std::uint32_t code_point = 0;
        std::size_t length = 0;
        if (c == '&') length = decode_reference(text, i, code_point);
        if (length == 0) {
            length = decode_utf8(text, i, code_point);
            if (length == 0) {
                code_point = REPLACEMENT;
                length = 1;
            }
        }
        out.character(code_point);
        i += length;
    }
    return out.finish();
}

}  // namespace calvadi::feeds
