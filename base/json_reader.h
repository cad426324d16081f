// A JSON reader that also accepts the bare tokens NaN, Infinity and -Infinity, which the compact
// writer form uses for non-finite numbers. Outside input that must be plain JSON goes through
// parse_strict (base/json_strict.h) instead.
//
//   Json record = calvadi::json::parse_lenient(line);   // throws std::invalid_argument
#pragma once

#include <string_view>

#include "base/json_writer.h"

namespace calvadi::json {

// Parses exactly one JSON value (surrounding white space allowed). Object members keep their
// order; a repeated key keeps its last value. Fails on anything else, including invalid UTF-8
// inside strings and nesting deeper than 512 levels.
Json parse_lenient(std::string_view text);

}  // namespace calvadi::json
