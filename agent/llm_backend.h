// The one interface through which the agent and the research steps reach a language model.
//
// Backends throw std::runtime_error from `generate` on any failure (never an error as text); the
// callers catch it, log it and fall back to their deterministic answers.
//
//   if (backend.available()) text = backend.generate(prompt, {"</tool_call>", "<|im_end|>"});
#pragma once

#include <string>
#include <vector>

namespace calvadi::agent {

class LLMBackend {
  public:
    virtual ~LLMBackend() = default;

    // True when `generate` may be asked; cheap, never starts anything.
    virtual bool available() const = 0;

    // Completes `prompt` (full ChatML text); the returned text excludes the stop string that
    // ended generation.
    virtual std::string generate(const std::string& prompt, const std::vector<std::string>& stop,
                                 int max_tokens = 512, double temperature = 0.2) = 0;

    // "LlamaCppBackend" or "OllamaBackend".
    virtual std::string name() const = 0;

    // Why the model cannot run, or "ready"; empty when the backend cannot tell.
    virtual std::string status_hint() const { return {}; }
};

}  // namespace calvadi::agent
