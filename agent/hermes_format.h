// The text contract with a Hermes-family chat model (ChatML with tool calling): the prompt built
// from chat messages, the system message that lists the tools, the per-step focus note, a tool's
// result as a message, and the tool calls parsed back out of the generated text. It knows nothing
// of the model runtime: it produces the prompt for a backend and reads what comes back.
//
//   std::string prompt = render_chatml({{"system", system_message(offline_tool_schemas())},
//                                       {"user", question}});
//   for (const ToolCall& call : parse_tool_calls(backend.generate(prompt, STOPS))) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace calvadi::agent {

inline constexpr std::string_view IM_START = "<|im_start|>";
inline constexpr std::string_view IM_END = "<|im_end|>";

// Stop strings of the tool-calling generations, in this order; single-shot generations stop at
// IM_END alone.
inline const std::vector<std::string> STOPS = {"</tool_call>", "<|im_end|>"};

// Roles in use: "system", "user", "assistant", "tool".
struct ChatMessage {
    std::string role;
    std::string content;
};

struct ToolCall {
    std::string name;      // as the model wrote it; a number becomes its text
    json::Json arguments;  // always an object, empty when none usable was given
    std::string raw;       // the block between the tags, trimmed
};

// The system message of an agent: tool-calling instructions, `schemas` one per line inside
// <tools>, then the treatment rules and either the research rules (`research`) or the line that
// says research is off.
std::string system_message(const std::vector<json::Json>& schemas, bool research = false);

// The note appended after the conversation on every model step: the current request (one line,
// at most 180 characters) and what to do in `phase` ("gather", "verify" or "answer").
std::string focus_note(std::string_view need, std::string_view phase,
                       const std::vector<std::string>& expected_tools);

// The full prompt: every message as a ChatML turn, ending with the open assistant header. A turn
// marker inside a message is written "< |im_end|>", so content can never open or close a turn.
std::string render_chatml(const std::vector<ChatMessage>& messages);

// The tool calls in `text`, in order. Never throws: malformed blocks are skipped.
std::vector<ToolCall> parse_tool_calls(std::string_view text);

// A tool's result as the "tool" message the model reads next.
ChatMessage tool_response_message(std::string_view name, const json::Json& result);

// `text` as JSON, or else the span from its first "{" to its last "}" as JSON; nothing when
// neither parses. No other repair is attempted.
std::optional<json::Json> loads_lenient(std::string_view text);

}  // namespace calvadi::agent
