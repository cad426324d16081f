// Text helpers for values that arrive as text: environment settings, query parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvadi {

// Removes leading and trailing blanks (spaces, tabs, line breaks).
std::string_view trim(std::string_view text);

// The pieces of `text` between occurrences of `separator`, empty pieces kept:
// split("a\tb\t", "\t") == {"a", "b", ""}.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
// `items` with `separator` between each two: join({"a", "b"}, ", ") == "a, b".
std::string join(const std::vector<std::string>& items, std::string_view separator);
// ASCII lower case.
std::string to_lower(std::string_view text);
// ASCII upper case.
std::string to_upper(std::string_view text);

// The whole text must be the number: an optional sign and digits (whole numbers), or a decimal
// with an optional fraction and exponent. Anything else gives std::nullopt.
std::optional<std::int64_t> parse_whole_number(std::string_view text);
std::optional<double> parse_decimal_number(std::string_view text);

// `value` rounded to `digits` decimals, to the nearest decimal of its exact binary value with
// ties to even: round_decimal(0.0625, 3) == 0.062, round_decimal(2.675, 2) == 2.67.
double round_decimal(double value, int digits);

// Truth value of a flag word: 1/true/yes/on and 0/false/no/off, any case; else std::nullopt.
std::optional<bool> parse_bool_text(std::string_view text);

}  // namespace calvadi
