// JSON readers. The lenient one also accepts the bare tokens NaN, Infinity and -Infinity, which
// the compact writer form uses for non-finite numbers; the strict one reads outside input that
// must be plain JSON, such as signed alert documents.
//
//   Json record = calvadi::json::parse_lenient(line);   // throws std::invalid_argument
//   Json wrapper = calvadi::json::parse_strict(body);   // throws std::invalid_argument
#pragma once

#include <string_view>

#include "base/json_writer.h"

namespace calvadi::json {

// Parses exactly one JSON value (surrounding white space allowed). Object members keep their
// order; a repeated key keeps its last value. Fails on anything else, including invalid UTF-8
// inside strings and nesting deeper than 512 levels.
Json parse_lenient(std::string_view text);

// Parses exactly one standard JSON value (RFC 8259) and nothing else: no NaN or Infinity tokens,
// no number beyond the double range, no byte-order mark, no invalid UTF-8 and no lone surrogate
// escape; white space is allowed around the value. Object members keep their order; a repeated
// key keeps its last value. Nesting deeper than 512 levels is refused while reading, without
// recursion, so no input can exhaust the stack.
Json parse_strict(std::string_view text);

}  // namespace calvadi::json
