#include "agent/conversation_memory.h"

#include <chrono>
#include <iterator>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "emergency/pattern.h"

namespace calvadi::agent {
namespace {

// The identifier of the conversation a page that sends none shares.
constexpr std::string_view DEFAULT_SID = "_default";

double wall_clock_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

// Every run of white space (of any script) as one blank, none at either end. Bytes that are not
// valid UTF-8 are kept as they are.
std::string collapse_white_space(std::string_view text) {
    static const emergency::Pattern space(R"(\s+)", emergency::Pattern::Case::Sensitive);
    return std::string(trim(space.replace(text, " ")));
}

bool is_done(const Step& step) { return step.state == "done" && !step.answer.empty(); }

std::string_view session_id(std::string_view sid) { return sid.empty() ? DEFAULT_SID : sid; }

}  // namespace

void SessionState::record_step(Step step, std::size_t max_steps) {
    steps.push_back(std::move(step));
    if (steps.size() > max_steps) {
        steps.erase(steps.begin(), steps.end() - static_cast<std::ptrdiff_t>(max_steps));
    }
}

std::vector<Step> SessionState::done_steps() const {
    std::vector<Step> done;
    for (const Step& step : steps) {
        if (is_done(step)) done.push_back(step);
    }
    return done;
}

// Built for every part's prompt, so it reads the steps in place: a copy would carry their whole
// tool logs.
std::string SessionState::memory_block(std::size_t max_steps, std::size_t per,
                                       std::size_t total) const {
    std::vector<const Step*> newest;  // newest first
    for (auto step = steps.rbegin(); step != steps.rend() && newest.size() < max_steps; ++step) {
        if (is_done(*step)) newest.push_back(&*step);
    }
    std::string block;
    for (auto step = newest.rbegin(); step != newest.rend(); ++step) {
        const std::string answer = collapse_white_space((*step)->answer);
        if (answer.empty()) continue;
        if (!block.empty()) block += '\n';
        block += "- [" + (*step)->intent + "] ";
        block.append(utf8_first_chars(answer, per));
    }
    return std::string(utf8_first_chars(block, total));
}

SessionStore::SessionStore(double ttl_s, std::size_t max_steps, Clock clock)
    : ttl_s_(ttl_s),
      max_steps_(max_steps),
      clock_(clock ? std::move(clock) : Clock(wall_clock_seconds)) {}

std::shared_ptr<SessionState> SessionStore::get(std::string_view sid) {
    const std::lock_guard lock(mutex_);
    const double now = clock_();
    if (ttl_s_ > 0) {
        std::erase_if(states_,
                      [&](const auto& entry) { return now - entry.second->last > ttl_s_; });
    }
    const std::string_view id = session_id(sid);
    auto it = states_.find(id);
    if (it == states_.end()) {
        it =
            states_.emplace(std::string(id), std::make_shared<SessionState>(std::string(id))).first;
    }
    it->second->last = now;
    return it->second;
}

std::int64_t SessionStore::reset(std::string_view sid) {
    const std::lock_guard lock(mutex_);
    const auto it = states_.find(session_id(sid));
    if (it == states_.end()) return 0;
    const std::int64_t turns = it->second->turns;
    states_.erase(it);
    return turns;
}

}  // namespace calvadi::agent
