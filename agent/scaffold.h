// Routing a request to a phase scaffold, and the per-part phase pointer.
//
// A scaffold says which tools would ground a request, whether one must run before the model may
// answer, and whether the answer is medical. Routing is deterministic: keyword families pick the
// candidate, and the tool index's nearest-tool search settles weak or keyword-less requests. The
// phase pointer moves from "gather" only when an expected tool really ran, never on the model's
// word, so the loop can tell a premature prose answer from a grounded one.
//
//   Scaffold scaffold = route("how do I treat a burn", {"treatment_lookup"}, &registry);
//   PhaseState phase(scaffold);               // "gather"
//   phase.advance_on_tool("treatment_lookup"); // "verify"
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace calvadi::agent {

class ToolIndex;

struct Scaffold {
    std::string name;
    std::vector<std::string> expected_tools;
    bool needs_tool = false;
    bool medical = false;
};

// "facility", "treatment", "research", "control" or "general"; any other name gives general.
const Scaffold& scaffold_named(std::string_view name);
// The scaffold a tool grounds, or nullptr for a tool that maps to none.
const Scaffold* scaffold_for_tool(std::string_view tool);

// Confidences of the nearest-tool search at which it may overrule a single weak keyword hit, and
// at which it may classify a request with no keyword hit at all.
struct RoutingThresholds {
    double semantic_override = 0.0;
    double semantic_min = 0.0;
};

// Calibrated for the ONNX sentence model.
inline constexpr double SEMANTIC_OVERRIDE = 0.35;
inline constexpr double SEMANTIC_MIN = 0.16;

// The thresholds that belong to an encoder backend ("onnx" or "lexical"): confidences from
// different encoders are not comparable.
RoutingThresholds routing_thresholds(std::string_view encoder_backend);

// The scaffold for `message` among the tools the agent offers. `tool_index` may be null.
Scaffold route(std::string_view message, const std::set<std::string>& available_tools,
               const ToolIndex* tool_index);

class PhaseState {
  public:
    explicit PhaseState(Scaffold scaffold);

    const Scaffold& scaffold() const { return scaffold_; }
    // "gather", "verify" or "answer".
    const std::string& phase() const { return phase_; }

    // In "gather", an expected tool moves the pointer to "verify"; nothing else moves it.
    void advance_on_tool(std::string_view tool);
    // True while the part still waits for a grounding tool.
    bool expects_tool_before_answer() const;

  private:
    Scaffold scaffold_;
    std::string phase_;
};

}  // namespace calvadi::agent
