#include "emergency/place_text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace calvadi::emergency {
namespace {

// The code point at text[i] and its length; a malformed byte reads as itself, one byte long.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
    std::uint32_t cp = 0;
    const std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) return {static_cast<unsigned char>(text[i]), 1};
    return {cp, length};
}

bool is_word_code_point(std::uint32_t cp) { return cp == '_' || is_letter(cp) || is_number(cp); }

// The code point that ends just before byte `end`, stepping back over continuation bytes.
std::uint32_t code_point_before(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    const auto [cp, length] = code_point_at(text, start);
    return start + length == end ? cp : static_cast<unsigned char>(text[end - 1]);
}

bool word_before(std::string_view text, std::size_t pos) {
    return pos > 0 && is_word_code_point(code_point_before(text, pos));
}

bool word_at(std::string_view text, std::size_t pos) {
    return pos < text.size() && is_word_code_point(code_point_at(text, pos).first);
}

bool boundary(std::string_view text, std::size_t pos) {
    return word_before(text, pos) != word_at(text, pos);
}

bool printable(std::uint32_t cp) {
    if (cp == ' ') return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP: return false;
        default: return true;
    }
}

}  // namespace

bool is_letter(std::uint32_t code_point) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(code_point))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO: return true;
        default: return false;
    }
}

bool is_number(std::uint32_t code_point, bool decimal_digits_only) {
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(code_point));
    if (category == UTF8PROC_CATEGORY_ND) return true;
    return !decimal_digits_only &&
           (category == UTF8PROC_CATEGORY_NL || category == UTF8PROC_CATEGORY_NO);
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::string join_words(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

std::string lower_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t length = decode_utf8(text, i, cp);
        if (length == 0) {
            out += text[i++];
            continue;
        }
        append_utf8(
            out, static_cast<std::uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        i += length;
    }
    return out;
}

bool contains_whole_word(std::string_view text, std::string_view word) {
    if (word.empty()) return true;
    for (std::size_t pos = text.find(word); pos != std::string_view::npos;
         pos = text.find(word, pos + 1)) {
        if (boundary(text, pos) && boundary(text, pos + word.size())) return true;
    }
    return false;
}

std::string quote_typed_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, length] = code_point_at(text, i);
        const std::string_view raw = text.substr(i, length);
        i += length;
        if (cp == '\\' || cp == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += raw;
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (!printable(cp)) {
            char escaped[12];
            if (cp <= 0xFF) {
                std::snprintf(escaped, sizeof escaped, "\\x%02x", cp);
            } else if (cp <= 0xFFFF) {
                std::snprintf(escaped, sizeof escaped, "\\u%04x", cp);
            } else {
                std::snprintf(escaped, sizeof escaped, "\\U%08x", cp);
            }
            out += escaped;
        } else {
            out += raw;
        }
    }
    out += quote;
    return out;
}

}  // namespace calvadi::emergency
