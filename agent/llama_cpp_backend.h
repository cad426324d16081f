// The default language-model backend: a Hermes GGUF model run by llama.cpp in a separate worker
// process, reached over an authenticated loopback connection.
//
// llama.cpp is native code that ends a bad state with an abort; out of process such an abort
// ends only the worker. The current `generate` then fails, and the next one starts a fresh
// worker. One prompt is in flight at a time; status reads never wait for it.
//
//   LlamaCppBackend backend(config::hermes_gguf(config), llama_cpp_settings(config));
//   if (backend.available()) text = backend.generate(prompt, {"<|im_end|>"});
//   backend.rebind(new_model);   // after a download; waits for a running generation
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/llm_backend.h"
#include "agent/worker_launcher.h"
#include "base/files.h"
#include "config/config.h"

namespace calvadi::agent {

// What the user is told to do when no model file is installed.
inline constexpr const char* FETCH_MODEL_HINT =
    "POST /agent/install (the assistant panel's model install)";

struct LlamaCppSettings {
    int context = 8192;
    std::optional<int> gpu_layers;  // absent: the worker chooses for this host
    std::optional<int> threads;
    double accept_timeout_s = 60;       // for a started worker to connect and authenticate
    double load_timeout_s = 180;        // for its first message (model loaded or load failed)
    double gen_timeout_s = 180;         // for the reply to one generation
    std::filesystem::path working_dir;  // the worker's working folder; empty: ours
};

// The configured context length, time-outs and application root; GPU layers and threads are
// left to the worker.
LlamaCppSettings llama_cpp_settings(const config::Config& config);

class LlamaCppBackend : public LLMBackend {
  public:
    // Starts nothing; the first `generate` starts the worker.
    explicit LlamaCppBackend(std::optional<std::filesystem::path> model_path,
                             LlamaCppSettings settings = {});
    ~LlamaCppBackend() override;
    LlamaCppBackend(const LlamaCppBackend&) = delete;
    LlamaCppBackend& operator=(const LlamaCppBackend&) = delete;

    // A model file is in place and the worker executable is installed.
    bool available() const override;
    std::string generate(const std::string& prompt, const std::vector<std::string>& stop,
                         int max_tokens = 512, double temperature = 0.2) override;
    std::string name() const override { return "LlamaCppBackend"; }

    // The worker has the model loaded and is still running.
    bool warm() const;
    // Why the model cannot run, or "ready".
    std::string status_hint() const override;
    // Points at another model file (or none); waits for a running generation, then ends the
    // worker so the next `generate` starts one on the new file.
    void rebind(std::optional<std::filesystem::path> model_path);

  private:
    friend class ExitShutdown;

    // Sends SIGTERM to the worker without waiting for any lock a generation holds.
    void terminate_at_exit();
    void ensure_worker();
    void spawn_worker(const std::filesystem::path& model);
    nlohmann::json receive(double timeout_s);
    void kill_worker();
    bool worker_alive() const;

    const LlamaCppSettings settings_;
    WorkerLauncher launcher_;

    // Held for a whole generation, a start or a rebind: the worker sees one request at a time.
    std::mutex generation_mutex_;
    std::optional<UniqueFd> listener_;    // under generation_mutex_
    std::optional<UniqueFd> connection_;  // under generation_mutex_

    // What status reads see; never held across I/O.
    mutable std::mutex state_mutex_;
    std::optional<std::filesystem::path> model_path_;  // under state_mutex_
    pid_t worker_pid_ = -1;                            // under state_mutex_
    bool warm_ = false;                                // under state_mutex_
    std::optional<std::string> load_error_;            // under state_mutex_
};

}  // namespace calvadi::agent
