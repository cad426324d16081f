// The model worker's engine: a GGUF model run in this process with llama.cpp.
//
// Loaded once, then asked for one completion at a time. Every request starts from an empty
// context, so one reply never leaks into the next. The engine never logs a prompt or a reply.
//
//   LlamaEngine engine;
//   if (auto error = engine.load(args)) report(*error);
//   std::string text = engine.generate({prompt, {"<|im_end|>"}, 512, 0.2});
#pragma once

#include <llama-cpp.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/worker_serve.h"

namespace calvadi::agent {

class LlamaEngine final : public WorkerEngine {
  public:
    LlamaEngine();
    ~LlamaEngine() override;
    LlamaEngine(const LlamaEngine&) = delete;
    LlamaEngine& operator=(const LlamaEngine&) = delete;

    // GPU layers and threads left unset are llama.cpp's own defaults. The error names the cause
    // llama.cpp gave (missing file, bad magic, data past the end...).
    std::optional<std::string> load(const WorkerArgs& args) override;
    // Throws std::runtime_error for a prompt that does not fit the context or a failed decode;
    // the engine stays usable for the next request.
    std::string generate(const GenerationRequest& request) override;

  private:
    std::vector<llama_token> tokenize(const std::string& text) const;
    std::string piece(llama_token token) const;
    void decode(llama_token* tokens, int count);

    llama_model_ptr model_;
    llama_context_ptr context_;
};

}  // namespace calvadi::agent
