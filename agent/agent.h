// Agent: answers one chat turn with the local model and the offline tools, and always answers,
// even when the model misbehaves or is missing.
//
// A turn: split the request into parts → route each part to a scaffold and gather with a bounded
// tool-calling loop → verify the model's prose in code → compose one answer (several parts are
// synthesised) → re-run a part left uncovered once → remember the turn in the conversation.
// Every model touchpoint has a deterministic fallback, and the mandatory safety lines are
// appended by code.
//
//   Agent agent(backend, dispatcher);
//   json::Json turn = agent.respond("how do I treat a burn", history, store.get(session_id));
//   turn["answer"], turn["tool_calls"], turn["calvadi_sections"], ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/conversation_memory.h"
#include "agent/decompose.h"
#include "agent/hermes_format.h"
#include "agent/llm_backend.h"
#include "agent/scaffold.h"
#include "agent/tool_log.h"
#include "agent/tool_registry.h"
#include "agent/tools/tool_dispatcher.h"
#include "agent/trace.h"
#include "base/json_writer.h"
#include "config/config.h"

namespace calvadi::agent {

// Hard cap on model steps per part.
inline constexpr std::int64_t MAX_STEPS = 6;
// Characters of chat history fed into each part's prompt.
inline constexpr std::size_t HISTORY_BUDGET = 4000;

// The reminder appended to every answer grounded by a lookup.
inline constexpr const char* ANSWER_REMINDER =
    "Remember: for any life-threatening emergency, call your local emergency number (911 / 112) "
    "first.";

// Safety lines appended by code: when one of `tools` ran in the turn and none of `markers`
// occurs in the answer (case-insensitively), `text` is appended after a blank line.
struct PostRule {
    std::vector<std::string> tools;
    std::vector<std::string> markers;
    std::string text;
};
const std::vector<PostRule>& post_rules();
// `answer` with the post rules applied in order for the tools in `tool_log`.
std::string apply_post_rules(std::string answer, const ToolLog& tool_log);

// The loop's limits, from the agent settings.
struct AgentLimits {
    std::int64_t steps = 4;      // model steps per part, 1..MAX_STEPS
    std::int64_t max_parts = 4;  // parts run per turn, at least 1
    std::int64_t gap_close = 1;  // gap-closing passes per turn; 0 disables
    std::int64_t session_max_steps = 40;
};
AgentLimits agent_limits(const config::AgentSettings& settings);

class Agent {
  public:
    // `schemas` default to the offline tools; `tracer` to the process-wide one. The backend and
    // dispatcher must outlive the agent.
    Agent(LLMBackend& backend, const ToolDispatcher& dispatcher,
          std::optional<std::vector<json::Json>> schemas = std::nullopt,
          bool research_enabled = false, AgentLimits limits = {}, Tracer* tracer = nullptr);

    bool available() const { return backend_.available(); }
    bool research_enabled() const { return research_enabled_; }
    const ToolRegistry& registry() const { return registry_; }

    // One turn. `session` may be null: a throw-away conversation is used. The turn holds the
    // conversation's turn mutex, so turns of one conversation run one after the other.
    json::Json respond(std::string_view message, const std::vector<ChatMessage>& history = {},
                       std::shared_ptr<SessionState> session = nullptr);
    // A turn answered from the offline tools alone, as when the model is missing; `reason`
    // becomes the answer's "fallback" ("model_busy" when the model has too many turns waiting).
    json::Json respond_offline(std::string_view message, std::string_view reason);

  private:
    struct PartRun;

    json::Json run_turn(std::string_view message, const std::vector<ChatMessage>& history,
                        SessionState& state);
    std::optional<PartResult> run_part(const std::string& query, const Scaffold& scaffold,
                                       const std::vector<ChatMessage>& history, SessionState& state,
                                       const std::string& label);
    json::Json run_tool(PartRun& run, const std::string& name, const json::Json& args);
    json::Json compose(std::string_view message, const std::vector<Part>& parts,
                       const std::vector<PartResult>& results);
    json::Json synthesise(std::string_view message, const std::vector<Part>& parts,
                          const std::vector<PartResult>& results);
    void close_gaps(std::string_view message, const std::vector<ChatMessage>& history,
                    SessionState& state, std::vector<Part>& parts, std::vector<PartResult>& results,
                    json::Json& composed);
    void commit(SessionState& state, const std::vector<Part>& parts,
                const std::vector<PartResult>& results) const;
    json::Json fallback(std::string_view message, std::string_view reason);
    std::string grounded_fallback(std::string_view reason, const ToolLog& log) const;
    void trace_turn(std::string_view message);
    void trace_answer(const json::Json& result);

    LLMBackend& backend_;
    const ToolDispatcher& dispatcher_;
    std::vector<json::Json> schemas_;
    bool research_enabled_;
    AgentLimits limits_;
    Tracer& tracer_;
    std::string system_message_;
    std::set<std::string> available_tools_;
    ToolRegistry registry_;
};

}  // namespace calvadi::agent
