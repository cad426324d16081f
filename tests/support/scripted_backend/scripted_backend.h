// ScriptedBackend: a language model that answers from a script, for tests and benchmarks of the
// agent. Each `generate` takes the first rule that answers the prompt, else the next queued
// reply; a reply may be a failure, thrown like a real backend's. Every prompt is recorded, so a
// test can check what the model saw (focus note, usage card, memory, history window).
//
//   ScriptedBackend model;
//   model.push(R"(<tool_call>{"name": "treatment_lookup", "arguments": {"condition": "burn"}})");
//   model.push("Cool the burn under running water.");
//   model.on([](const ScriptedBackend::Prompt& p) -> std::optional<ScriptedBackend::Reply> {
//       if (p.phase == "verify") return ScriptedBackend::Reply::text("...");
//       return std::nullopt;
//   });
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/llm_backend.h"

namespace calvadi::testing {

class ScriptedBackend : public agent::LLMBackend {
  public:
    struct Reply {
        std::string text;
        bool fails = false;  // throw std::runtime_error(text) instead of answering
        static Reply say(std::string text) { return {std::move(text), false}; }
        static Reply fail(std::string what) { return {std::move(what), true}; }
    };

    // What a rule sees of one generation request.
    struct Prompt {
        std::string text;          // the whole rendered prompt
        std::string phase;         // from the focus note: "gather", "verify", "answer" or empty
        std::string user_message;  // the content of the last user turn
        std::vector<std::string> stop;
        int max_tokens = 0;
    };
    using Rule = std::function<std::optional<Reply>(const Prompt&)>;

    ScriptedBackend() = default;
    explicit ScriptedBackend(std::vector<std::string> replies);

    void push(std::string text) { push(Reply::say(std::move(text))); }
    void push(Reply reply);
    void on(Rule rule);
    void set_available(bool available);
    void set_status_hint(std::string hint);

    bool available() const override;
    // With no rule answering and nothing queued the script is exhausted: that throws too.
    std::string generate(const std::string& prompt, const std::vector<std::string>& stop,
                         int max_tokens = 512, double temperature = 0.2) override;
    std::string name() const override { return "ScriptedBackend"; }
    std::string status_hint() const override;

    std::vector<Prompt> prompts() const;
    std::size_t calls() const;

  private:
    mutable std::mutex mutex_;
    std::deque<Reply> queue_;
    std::vector<Rule> rules_;
    std::vector<Prompt> prompts_;
    bool available_ = true;
    std::string status_hint_ = "ready";
};

}  // namespace calvadi::testing
