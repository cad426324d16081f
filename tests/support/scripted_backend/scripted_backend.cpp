/*
 * A language-model backend for tests that answers each generate call from the test's rules first
 * and its reply queue second, recording every prompt it sees. Each prompt is parsed into the phase
 * of its newest [FOCUS] note and its last user turn, so rules can match on them. All state sits
 * behind one mutex; rules are copied under it and run outside it.
 */
#include "support/scripted_backend/scripted_backend.h"

#include <stdexcept>
#include <string_view>

#include "agent/hermes_format.h"

namespace calvadi::testing {

namespace {

// The phase the newest focus note speaks for, told by its guide text; empty without a note.
std::string phase_of(std::string_view prompt) {
    // rfind takes the newest note, so earlier notes in the history do not decide the phase. A note
    // with neither guide text counts as gather.
    const std::size_t note = prompt.rfind("[FOCUS]");
    if (note == std::string_view::npos) return {};
    const std::string_view text = prompt.substr(note);
    if (text.find("The tool results directly above are your source") != std::string_view::npos) {
        return "verify";
    }
    if (text.find("Answer the current request directly and concisely.") != std::string_view::npos) {
        return "answer";
    }
    return "gather";
}

// The content of the last user turn of a ChatML prompt.
std::string last_user_message(std::string_view prompt) {
    const std::string header = std::string(agent::IM_START) + "user\n";
    // The last user header is found from the end of the prompt.
    const std::size_t start = prompt.rfind(header);
    if (start == std::string_view::npos) return {};
    const std::size_t body = start + header.size();
    const std::size_t end = prompt.find(agent::IM_END, body);
    // Without an end marker the rest of the prompt is taken, since substr with npos runs to the
    // end.
    return std::string(prompt.substr(body, end == std::string_view::npos ? end : end - body));
}

}  // namespace

ScriptedBackend::ScriptedBackend(std::vector<std::string> replies) {
    // Each string becomes a plain reply, played in order once no rule answers.
    for (std::string& reply : replies) queue_.push_back(Reply::say(std::move(reply)));
}

void ScriptedBackend::push(Reply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

void ScriptedBackend::on(Rule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(rule));
}

void ScriptedBackend::set_available(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

void ScriptedBackend::set_status_hint(std::string hint) {
    std::lock_guard lock(mutex_);
    status_hint_ = std::move(hint);
}

bool ScriptedBackend::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::string ScriptedBackend::status_hint() const {
    std::lock_guard lock(mutex_);
    return status_hint_;
}

std::string ScriptedBackend::generate(const std::string& prompt,
                                      const std::vector<std::string>& stop, int max_tokens,
                                      double /*temperature*/) {
    // Temperature is ignored. The prompt is recorded before any reply is chosen, so prompts() also
    // shows calls that then throw.
    Prompt seen{prompt, phase_of(prompt), last_user_message(prompt), stop, max_tokens};
    std::vector<Rule> rules;
    {
        std::lock_guard lock(mutex_);
        prompts_.push_back(seen);
        rules = rules_;
    }
    // Rules run outside the lock, so a rule may wait for another generation to begin.
    std::optional<Reply> reply;
    for (const Rule& rule : rules) {
        // The first rule to return a reply wins, and later rules do not run.
        if ((reply = rule(seen))) break;
    }
    if (!reply) {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
            reply = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    // With neither a rule's reply nor a queued one the call throws. A reply marked fails throws
    // with its text as the message.
    if (!reply) throw std::runtime_error("script exhausted");
    if (reply->fails) throw std::runtime_error(reply->text);
    return reply->text;
}

std::vector<ScriptedBackend::Prompt> ScriptedBackend::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

std::size_t ScriptedBackend::calls() const {
    std::lock_guard lock(mutex_);
    return prompts_.size();
}

}  // namespace calvadi::testing
