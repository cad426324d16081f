#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "base/utf8.h"

namespace calvadi::json {
namespace {

constexpr char HEX[] = "0123456789abcdef";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";  // U+FFFD

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

// Quotes, backslashes and control characters, escaped alike in every form.
void append_ascii(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                append_u_escape(out, c);
            } else {
                out += static_cast<char>(c);
            }
    }
}

// How a document is laid out: `indent` < 0 keeps it on one line; `utf8` keeps non-ASCII text as
// itself and never fails (the form for text a model or a person reads).
struct Form {
    int indent;
    bool utf8;
};

void write_value(std::string& out, const Json& value, const Form& form, int depth);

void newline(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

void write_string(std::string& out, std::string_view text, const Form& form) {
    if (form.utf8) {
        append_string_utf8(out, text);
    } else {
        append_string(out, text);
    }
}

void write_container(std::string& out, const Json& value, const Form& form, int depth) {
    const bool is_object = value.is_object();
    out += is_object ? '{' : '[';
    if (value.empty()) {
        out += is_object ? '}' : ']';
        return;
    }
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += form.indent >= 0 ? "," : ", ";
        first = false;
        if (form.indent >= 0) newline(out, form.indent, depth + 1);
        if (is_object) {
            write_string(out, it.key(), form);
            out += ": ";
        }
        write_value(out, *it, form, depth + 1);
    }
    if (form.indent >= 0) newline(out, form.indent, depth);
    out += is_object ? '}' : ']';
}

// In the UTF-8 form a value with no JSON form is written as its display text, so that the line
// stays valid JSON for whoever reads it.
void write_float(std::string& out, double value, const Form& form) {
    if (form.utf8 && !std::isfinite(value)) {
        out += '"';
        append_double(out, value);
        out += '"';
        return;
    }
    append_double(out, value);
}

void write_value(std::string& out, const Json& value, const Form& form, int depth) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float: write_float(out, value.get<double>(), form); break;
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>(), form);
            break;
        case Json::value_t::object:
        case Json::value_t::array: write_container(out, value, form, depth); break;
        case Json::value_t::binary:
            if (!form.utf8) throw std::invalid_argument("value has no JSON form");
            out += "\"<" + std::to_string(value.get_binary().size()) + " bytes>\"";
            break;
        case Json::value_t::discarded:
            if (!form.utf8) throw std::invalid_argument("value has no JSON form");
            out += "null";
            break;
    }
}

// Both string forms walk the text alike; they differ in what a character outside ASCII becomes
// (an escape or itself) and in what a stray byte does (throw or become U+FFFD).
// ASCII that a JSON string holds as itself.
bool is_plain_ascii(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

void append_quoted(std::string& out, std::string_view text, bool utf8) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Most text is plain ASCII: each run of it goes out in one append.
        std::size_t run_end = i;
        while (run_end < text.size() && is_plain_ascii(text[run_end])) ++run_end;
        if (run_end > i) {
            out.append(text.substr(i, run_end - i));
            i = run_end;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            append_ascii(out, c);
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t length = decode_utf8(text, i, cp);
        if (length == 0) {
            if (!utf8) throw std::invalid_argument("invalid UTF-8 in JSON string");
            // One replacement character per stray byte; the next byte may start a valid one.
            out += REPLACEMENT_CHARACTER;
            ++i;
            continue;
        }
        if (utf8) {
            out.append(text.substr(i, length));
        } else if (cp >= 0x10000) {
            const std::uint32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += length;
    }
    out += '"';
}

}  // namespace

void append_string(std::string& out, std::string_view text) { append_quoted(out, text, false); }

void append_string_utf8(std::string& out, std::string_view text) { append_quoted(out, text, true); }

// Shortest round-trip digits, laid out as a float repr: positional notation for decimal
// exponents from -4 to 15, scientific beyond, and always a fraction or exponent so that a
// reader sees a float, never an integer.
void append_double(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
        return;
    }
    char buffer[32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // sci looks like "-1.2345e+06": split into sign, digits and exponent.
    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    const int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
    if (!mantissa.empty() && mantissa[0] == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }

    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        const int magnitude = std::abs(exponent);
        out += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
        return;
    }
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
    }
}

std::string write_compact(const Json& value) {
    std::string out;
    write_value(out, value, Form{-1, false}, 0);
    return out;
}

std::string write_indented(const Json& value, int indent) {
    std::string out;
    write_value(out, value, Form{indent, false}, 0);
    return out;
}

std::string write_utf8(const Json& value) {
    std::string out;
    write_value(out, value, Form{-1, true}, 0);
    return out;
}

}  // namespace calvadi::json
