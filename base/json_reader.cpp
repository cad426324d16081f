/*
 * Turns text into a Json value by recursive descent. A Parser holds the text and the offset of the
 * next unread byte. Each parse_ method starts at that offset and moves it past what it reads.
 * Containers call parse_value for their members with the depth raised by one. Any error throws
 * std::invalid_argument naming the offset reached. Integers stay int64 when they fit, then uint64,
 * else become double, and strings come out as UTF-8.
 */
#include "base/json_reader.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/utf8.h"

namespace calvadi::json {
namespace {

// Caps recursion so deeply nested input cannot exhaust the stack. The outermost value has depth 0,
// so 513 nested '[' are read, and the 514th reaches depth 513 and fails.
constexpr int MAX_DEPTH = 512;

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    // parse_value skips leading space; any byte left after trailing space fails, so "1 2" is
    // refused at offset 2.
    Json parse_document() {
        Json value = parse_value(0);
        skip_space();
        if (pos_ != text_.size()) fail("unexpected text after the value");
        return value;
    }

  private:
    // The offset is wherever pos_ stood when the problem was found, usually the offending byte.
    [[noreturn]] void fail(const std::string& what) const {
        throw std::invalid_argument("invalid JSON at offset " + std::to_string(pos_) + ": " + what);
    }

    // Only these four bytes count as space; a form feed or a non-breaking space ends the skip and
    // then fails as unexpected text.
    void skip_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // substr clamps at the end of the text, so a word running past it just compares unequal; pos_
    // moves only on a full match.
    bool consume(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // In the default branch, "-Infinity" is tried before parse_number because both start with '-'.
    // A word like "tru" falls out of its case to "unknown literal", while "truex" matches "true"
    // and fails later on the trailing 'x'.
    Json parse_value(int depth) {
        if (depth > MAX_DEPTH) fail("nesting too deep");
        skip_space();
        if (pos_ >= text_.size()) fail("unexpected end");
        switch (text_[pos_]) {
            case '{': return parse_object(depth);
            case '[': return parse_array(depth);
            case '"': return parse_string();
            case 't':
                if (consume("true")) return true;
                break;
            case 'f':
                if (consume("false")) return false;
                break;
            case 'n':
                if (consume("null")) return nullptr;
                break;
            case 'N':
                if (consume("NaN")) return std::numeric_limits<double>::quiet_NaN();
                break;
            case 'I':
                if (consume("Infinity")) return std::numeric_limits<double>::infinity();
                break;
            default:
                if (consume("-Infinity")) return -std::numeric_limits<double>::infinity();
                return parse_number();
        }
        fail("unknown literal");
    }

    // The empty case is checked before the loop. After a ',' the loop demands a '"', so {"a":1,}
    // fails with "expected a member name". Assigning through object[key] lets a repeated key
    // overwrite its earlier value.
    Json parse_object(int depth) {
        ++pos_;  // '{'
        Json object = Json::object();
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return object;
        }
        while (true) {
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a member name");
            std::string key = parse_string();
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != ':') fail("expected ':'");
            ++pos_;
            object[key] = parse_value(depth + 1);
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                return object;
            }
            fail("expected ',' or '}'");
        }
    }

    // A trailing comma, as in [1,], sends ']' to parse_value, whose default branch fails in
    // parse_number with "expected a value".
    Json parse_array(int depth) {
        ++pos_;  // '['
        Json array = Json::array();
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return array;
        }
        while (true) {
            array.push_back(parse_value(depth + 1));
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return array;
            }
            fail("expected ',' or ']'");
        }
    }

    // Exactly four hex digits of either case are required; from_chars stopping early, as on
    // "12G4", fails. The result is at most 0xFFFF.
    std::uint32_t parse_hex4() {
        if (pos_ + 4 > text_.size()) fail("short \\u escape");
        std::uint32_t value = 0;
        const auto [end, error] =
            std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, value, 16);
        if (error != std::errc() || end != text_.data() + pos_ + 4) fail("bad \\u escape");
        pos_ += 4;
        return value;
    }

    // Bytes below 0x80 are copied one at a time. A byte of 0x80 or above starts a sequence that
    // decode_utf8 measures; it is copied unchanged, and a length of zero fails the string. Raw
    // control bytes must arrive escaped.
    std::string parse_string() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) fail("unterminated string");
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) fail("control character in string");
            if (c >= 0x80) {
                std::uint32_t cp = 0;
                const std::size_t length = decode_utf8(text_, pos_, cp);
                if (length == 0) fail("invalid UTF-8 in string");
                out.append(text_.substr(pos_, length));
                pos_ += length;
                continue;
            }
            ++pos_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= text_.size()) fail("unterminated escape");
            const char e = text_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': out += decode_u_escape(); break;
                default: fail("unknown escape");
            }
        }
    }

    // \uXXXX, joining a surrogate pair into one character. A lone surrogate has no UTF-8 form
    // and is refused, so every string read is valid UTF-8.
    std::string decode_u_escape() {
        std::uint32_t cp = parse_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!consume("\\u")) fail("lone high surrogate");
            const std::uint32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        std::string out;
        append_utf8(out, cp);
        return out;
    }

    // The JSON number grammar is checked first, then the same span is converted. "01" and "+1"
    // fail, while "-0" and "0.5" pass. With no '.' or exponent, int64 is tried first, so "-5"
    // stays signed. "18446744073709551615" overflows int64 but fits uint64.
    // "18446744073709551616", or anything below the int64 minimum, falls through to double.
    Json parse_number() {
        const std::size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        const std::size_t int_start = pos_;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        const std::size_t int_digits = pos_ - int_start;
        if (int_digits == 0) fail("expected a value");
        if (int_digits > 1 && text_[int_start] == '0') fail("leading zero");
        bool is_float = false;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            is_float = true;
            ++pos_;
            const std::size_t frac_start = pos_;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
                ++pos_;
            if (pos_ == frac_start) fail("expected digits after '.'");
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            const std::size_t exp_start = pos_;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
                ++pos_;
            if (pos_ == exp_start) fail("expected exponent digits");
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (!is_float) {
            std::int64_t value = 0;
            if (auto [end, error] = std::from_chars(first, last, value); error == std::errc()) {
                return value;
            }
            std::uint64_t unsigned_value = 0;
            if (auto [end, error] = std::from_chars(first, last, unsigned_value);
                error == std::errc()) {
                return unsigned_value;
            }
        }
        double value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        // Past the double range: strtod gives the infinity or the zero every other reader gives.
        if (error == std::errc::result_out_of_range)
            return std::strtod(std::string(first, last).c_str(), nullptr);
        if (error != std::errc()) fail("bad number");
        return value;
    }

    // A view of the caller's text, which must outlive the Parser; parse_lenient keeps that true by
    // using a temporary.
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

// A fresh Parser per call, so calls share no state and may run on any thread.
Json parse_lenient(std::string_view text) { return Parser(text).parse_document(); }

}  // namespace calvadi::json
