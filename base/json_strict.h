// The strict JSON reader for outside input that must be plain JSON, such as signed alert
// documents, where every byte counts and a reader's leniency would be a way in.
//
//   Json wrapper = calvadi::json::parse_strict(body);   // throws std::invalid_argument
#pragma once

#include <string_view>

#include "base/json_writer.h"

namespace calvadi::json {

// Parses exactly one standard JSON value (RFC 8259) and nothing else: no NaN or Infinity tokens,
// no number beyond the double range, no byte-order mark, no NUL byte, no invalid UTF-8 and no
// lone surrogate escape; white space is allowed around the value. Object members keep their
// order; a repeated key keeps its first place and its last value. Nesting deeper than 512
// levels is refused while reading, without recursion, so no input can exhaust the stack.
Json parse_strict(std::string_view text);

}  // namespace calvadi::json
