// A language model served by a local Ollama daemon over HTTP. The server itself always uses the
// llama.cpp worker; this backend answers the same interface for setups that already run Ollama.
//
//   OllamaBackend backend;   // "hermes3" at http://127.0.0.1:11434
//   if (backend.available()) text = backend.generate(prompt, {"<|im_end|>"});
#pragma once

#include <string>
#include <vector>

#include "agent/llm_backend.h"

namespace calvadi::agent {

class OllamaBackend : public LLMBackend {
  public:
    explicit OllamaBackend(std::string model = "hermes3",
                           std::string base = "http://127.0.0.1:11434");

    // Asks the daemon for its model list each time (1.5 s at most); true exactly on HTTP 200.
    bool available() const override;
    // Throws std::runtime_error on a failed transfer, a non-2xx status or a reply that is not
    // JSON; the reply's "response" text, or empty text when it has none.
    std::string generate(const std::string& prompt, const std::vector<std::string>& stop,
                         int max_tokens = 512, double temperature = 0.2) override;
    std::string name() const override { return "OllamaBackend"; }

    const std::string& base() const { return base_; }

  private:
    std::string model_;
    std::string base_;  // without trailing slashes
};

}  // namespace calvadi::agent
