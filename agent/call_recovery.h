// Call recovery: when the model answers in prose while its part still waits for a grounding tool,
// run the expected offline tool ourselves with arguments filled from the request, and hand the
// result back to the loop. Research tools are never recovered, so recovery cannot send the
// user's unscrubbed words off the device.
//
//   auto call = maybe_recover(phase, query, run_tool, seen, {extract_location(query, history)});
//   if (call) log.push_back({call->name, call->arguments, call->result});
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/hermes_format.h"
#include "agent/scaffold.h"
#include "base/json_writer.h"

namespace calvadi::agent {

// The tools recovery may run.
inline const std::vector<std::string> RECOVERABLE = {"emergency_lookup", "treatment_lookup",
                                                     "initiate_calvadi"};

// A call's arguments in canonical form: keys sorted at every level, ", " and ": " separators,
// non-ASCII escaped. The key of seen calls and of the conversation's tool cache.
std::string canon(const json::Json& args);

// (tool name, canonical arguments).
using CallKey = std::pair<std::string, std::string>;
using SeenCalls = std::set<CallKey>;

// The first literal "lat, lon" in `message`, else in the newest user entry of `history` that
// has one, with spaces removed; empty when none.
std::string extract_location(std::string_view message, const std::vector<ChatMessage>& history);

struct RecoveryContext {
    std::string location;  // literal coordinates, or empty
};

struct RecoveredCall {
    std::string name;
    json::Json arguments;
    json::Json result;
    CallKey key;
};

using DispatchFn = std::function<json::Json(const std::string& name, const json::Json& args)>;

// Runs the part's first recoverable expected tool through `dispatch` when the phase still expects
// a tool and that exact call is not in `seen`; nothing otherwise.
std::optional<RecoveredCall> maybe_recover(const PhaseState& phase, std::string_view message,
                                           const DispatchFn& dispatch, const SeenCalls& seen,
                                           const RecoveryContext& context);

}  // namespace calvadi::agent
