// Conversation memory: what a conversation's tools already returned (the working set, which
// answers a repeated identical call) and a short digest of earlier findings for the next prompt.
// Conversations live in RAM only, keyed by the identifier the page sends, and expire when idle.
//
// Locking: the store has its own mutex and hands out shared states. A state's `turn_mutex` is
// held by the agent for a whole turn, so two tabs on one conversation queue; `reset` during a
// turn drops the store's entry and that turn finishes on its own state.
//
//   SessionStore store(3600, 40);
//   std::shared_ptr<SessionState> state = store.get(session_id);
//   std::lock_guard turn(state->turn_mutex);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/call_recovery.h"
#include "agent/tool_log.h"
#include "base/json_writer.h"

namespace calvadi::agent {

struct Step {
    std::string intent;
    std::string query;
    std::string scaffold;  // the scaffold's name
    std::string state;     // "done" or "failed"
    std::string answer;
    ToolLog tool_log;
};

struct SessionState {
    explicit SessionState(std::string id) : sid(std::move(id)) {}

    std::string sid;
    std::vector<Step> steps;                    // oldest first, at most the step cap
    std::map<CallKey, json::Json> working_set;  // results as dispatched, before review
    // Written by a turn and read by the store, which hold different locks.
    std::atomic<std::int64_t> turns = 0;
    std::atomic<double> last = 0;  // wall-clock seconds of last use
    std::mutex turn_mutex;         // held by the agent for a whole turn

    // Appends `step`, keeping only the newest `max_steps`.
    void record_step(Step step, std::size_t max_steps = 40);
    // Steps that are "done" with a non-empty answer, in order.
    std::vector<Step> done_steps() const;
    // "- [{intent}] {answer}" lines of the newest `max_steps` done steps, each answer cut to
    // `per` characters and the whole to `total`; empty when there is nothing to remember.
    std::string memory_block(std::size_t max_steps = 6, std::size_t per = 600,
                             std::size_t total = 2400) const;
};

class SessionStore {
  public:
    using Clock = std::function<double()>;  // wall-clock seconds

    // A time-out of 0 or less never expires a conversation.
    explicit SessionStore(double ttl_s = 3600, std::size_t max_steps = 40, Clock clock = {});

    // The conversation (an empty id means "_default"), created when new; sweeps expired ones
    // first and marks this one used now.
    std::shared_ptr<SessionState> get(std::string_view sid);
    // Drops the conversation and returns its turn count (0 when there was none).
    std::int64_t reset(std::string_view sid);

    std::size_t max_steps() const { return max_steps_; }

  private:
    double ttl_s_;
    std::size_t max_steps_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SessionState>, std::less<>> states_;
};

}  // namespace calvadi::agent
