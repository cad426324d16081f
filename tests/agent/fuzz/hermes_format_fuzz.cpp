// libFuzzer target for the parsers of model output: any text must give well-formed tool calls
// (a name, object arguments, the raw block taken from the text) and lenient loads that write
// back as valid JSON, never a crash, an exception or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/hermes_format.h"

namespace {

using calvadi::agent::ToolCall;
using calvadi::json::Json;

bool writes_valid_json(const Json& value) { return Json::accept(calvadi::json::write_utf8(value)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const ToolCall& call : calvadi::agent::parse_tool_calls(text)) {
        if (call.name.empty() || call.raw.empty() || !call.arguments.is_object()) __builtin_trap();
        if (text.find(call.raw) == std::string_view::npos) __builtin_trap();
        if (!writes_valid_json(call.arguments)) __builtin_trap();
    }
    if (const auto value = calvadi::agent::loads_lenient(text)) {
        if (!writes_valid_json(*value)) __builtin_trap();
    }
    return 0;
}
