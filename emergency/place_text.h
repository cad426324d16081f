// Text rules for matching typed places against corpus place fields, and for quoting a typed
// place back to the user.
//
//   contains_whole_word("new york city", "new york");   // true
//   contains_whole_word("indianapolis", "india");       // false
//   quote_typed_text("Sant'Angelo");                    // "\"Sant'Angelo\""
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace calvadi::emergency {

// Whether a code point is a letter of any script, or a number (any number when
// `decimal_digits_only` is false, else decimal digits only).
bool is_letter(std::uint32_t code_point);
bool is_number(std::uint32_t code_point, bool decimal_digits_only = false);

// The words of a text split at ASCII blanks (space, tab, line breaks), and words[from, to)
// joined by single spaces.
std::vector<std::string> split_words(std::string_view text);
std::string join_words(const std::vector<std::string>& words, std::size_t from, std::size_t to);

// Unicode lower case of UTF-8 text (invalid bytes are kept as they are).
std::string lower_text(std::string_view text);

// Whether `word` occurs in `text` with a word boundary on both sides, its characters taken
// literally; letters, digits and "_" of any script are word characters. An empty word is found
// everywhere.
bool contains_whole_word(std::string_view text, std::string_view word);

// The text between single quotes, or between double quotes when it holds a single quote and no
// double quote; backslashes, the chosen quote and unprintable characters escaped.
std::string quote_typed_text(std::string_view text);

}  // namespace calvadi::emergency
