// How the agent monitor shows one trace record: a single readable line with the local time, the
// kind, the part and a short text.
//
//   format_event_line(R"({"t": 1718000000.25, "seq": 7, "kind": "tool_call", "part": 0, ...})")
//   // "08:13:20  tool_call    part 0  treatment_lookup {"query": "burn"}"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace calvadi::monitor {

// Short texts longer than this many characters are cut and end with "…".
inline constexpr std::size_t SHORT_TEXT_CHARS = 160;

// The record's `text` when it has one, else its other fields in brief (the tool name and its
// arguments bare, the rest as key=value). A line that is not a JSON object is shown as it
// stands, cut the same way. Control characters, line feeds among them, become spaces.
std::string format_event_line(std::string_view line);

}  // namespace calvadi::monitor
