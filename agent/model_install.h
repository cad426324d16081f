// The assistant's model install, as the agent routes drive it: one background download at a
// time into the user data folder's "hermes" subfolder, progress kept as a snapshot that the
// routes poll, cancel (the partial file stays for a resume) and removal of what was downloaded.
//
//   ModelInstaller installer(config);
//   installer.start([&](const fs::path& model) { backend.rebind(model); });
//   json::Json progress = installer.status()["download"];
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/model_download.h"
#include "base/json_writer.h"
#include "config/config.h"

namespace calvadi::agent {

// The file name a download from `url` is saved under: the URL path's last segment, or
// "hermes.gguf" when that is not a plain name ending in ".gguf" (a leading dot, a separator).
std::string model_file_name(const std::string& url);

struct InstallOptions {
    int retries = DOWNLOAD_RETRIES;
    std::chrono::milliseconds retry_wait_unit{1000};
};

class ModelInstaller {
  public:
    explicit ModelInstaller(config::Config config, InstallOptions options = {});
    // Cancels a running download and waits for its thread.
    ~ModelInstaller();
    ModelInstaller(const ModelInstaller&) = delete;
    ModelInstaller& operator=(const ModelInstaller&) = delete;

    // {installed, path, bytes, removable, resumable_bytes, url, download, runtime_ok, readiness}
    json::Json status() const;
    // Begins or resumes the download on a thread of its own and returns the download snapshot;
    // while one runs, returns its snapshot and starts nothing. `on_done` gets the installed
    // file, on the download thread; it must not call start or remove.
    json::Json start(std::function<void(const std::filesystem::path&)> on_done = {});
    // Asks a running download to stop; its partial file stays for a later start.
    json::Json cancel();
    // Stops a running download (and waits for it), then deletes every downloaded, partial and
    // corrupt model file in the target folder: {freed_bytes, removed, still_installed, note}.
    // A model shipped with the application is never touched.
    json::Json remove();

    const std::filesystem::path& target_dir() const { return target_; }

  private:
    // The install state that the routes see; guarded by state_mutex_.
    struct State {
        std::string state = "idle";
        std::uint64_t downloaded = 0;
        std::uint64_t total = 0;
        double rate_bps = 0.0;
        std::optional<std::string> error{};
        std::optional<int> attempt{};
        std::optional<bool> verified{};  // known once a download is done
    };

    json::Json snapshot() const;
    bool running() const;
    void set_state(State state);
    void merge(const DownloadProgress& progress);
    void run(const std::filesystem::path& dest,
             const std::function<void(const std::filesystem::path&)>& on_done);

    const config::Config config_;
    const std::string url_;
    const std::filesystem::path target_;
    const InstallOptions options_;

    mutable std::mutex state_mutex_;
    State state_;
    bool running_ = false;  // a download thread has not finished yet

    std::atomic<bool> cancel_{false};
    std::mutex control_mutex_;  // serialises start and remove, and guards thread_
    std::thread thread_;
};

}  // namespace calvadi::agent
