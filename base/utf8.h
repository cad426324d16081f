// UTF-8 decoding shared by the JSON reader and writer and by readers of outside bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace calvadi {

// Decodes the sequence starting at text[i] into `code_point` and returns its length in bytes, or
// 0 when it is malformed (truncated, overlong, a surrogate, or past U+10FFFF).
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& code_point);

bool is_valid_utf8(std::string_view text);

// `text` read as UTF-8 with every byte that starts no valid sequence replaced by U+FFFD, for
// bytes from outside that must become text but may not be well formed.
std::string replace_invalid_utf8(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that does not cut a character in two.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The start of `text` that holds at most `max_chars` characters (code points), for limits that
// count characters rather than bytes; in malformed text each lead byte counts as one character.
std::string_view utf8_first_chars(std::string_view text, std::size_t max_chars);

// Characters (code points) in `text`; in malformed text each lead byte counts as one.
std::size_t utf8_length(std::string_view text);

void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace calvadi
