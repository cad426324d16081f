// The JSON text forms the program writes.
//
// Compact form: one line, ", " between items and ": " after keys, every character outside ASCII
// as a \u escape (astral characters as surrogate pairs), floats in shortest round-trip form, and
// the tokens NaN, Infinity and -Infinity for non-finite numbers. Used for JSON-Lines records.
//
// Indented form: the settings file's layout, the same escaping with an indent per level.
//
// UTF-8 form: the compact layout with text written as itself, for what a model or a person reads
// (tool schemas, tool results, trace lines). It never throws: a byte that is not valid UTF-8
// becomes U+FFFD, control characters are escaped, non-finite numbers and binary values are
// written as quoted display text ("NaN", "<3 bytes>"), so every line stays valid JSON.
//
//   std::string line = calvadi::json::write_compact(record);   // {"a": 1, "b": "\u00e9"}
//   std::string text = calvadi::json::write_utf8(record);      // {"a": 1, "b": "é"}
//
// The compact and indented forms throw std::invalid_argument when a string is not valid UTF-8,
// so a corrupt record never reaches a file half-written.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace calvadi::json {

using Json = nlohmann::ordered_json;

std::string write_compact(const Json& value);
std::string write_indented(const Json& value, int indent = 2);
std::string write_utf8(const Json& value);

// Appends `text` as a quoted JSON string, ASCII-only.
void append_string(std::string& out, std::string_view text);

// Appends `text` as a quoted JSON string with non-ASCII kept and invalid bytes as U+FFFD.
void append_string_utf8(std::string& out, std::string_view text);

// Appends a float the way the compact form writes it: "1.0", "0.1", "1e+16", "NaN".
void append_double(std::string& out, double value);

}  // namespace calvadi::json
