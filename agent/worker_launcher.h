// Starts and ends model worker processes.
//
// Workers are started from one thread that lives as long as the launcher: a worker asks the
// kernel to kill it when the thread that started it ends, and request threads come and go.
// Ending a worker never blocks the caller: SIGTERM at once, SIGKILL after a grace period, and the
// exit is collected on the launcher's thread, so no zombie is left behind.
//
//   WorkerLauncher launcher;
//   pid_t pid = launcher.launch({executable, {"127.0.0.1", "40123"}, root, key_line});
//   if (!WorkerLauncher::running(pid)) ...;
//   launcher.terminate(pid);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calvadi::agent {

struct LaunchRequest {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // after the program name
    std::filesystem::path working_dir;   // empty: the caller's
    // Waiting on the child's standard input when it starts (a pipe at end of stream after it);
    // keeps secrets out of the argument list and the environment.
    std::string standard_input;
};

class WorkerLauncher {
  public:
    static constexpr std::chrono::seconds TERMINATE_GRACE{2};

    WorkerLauncher() = default;
    ~WorkerLauncher();  // kills and collects every worker still ending
    WorkerLauncher(const WorkerLauncher&) = delete;
    WorkerLauncher& operator=(const WorkerLauncher&) = delete;

    // The child's pid; throws std::runtime_error with the reason. The child gets descriptors
    // 0-2 only, the caller's environment, and default signal handling.
    pid_t launch(const LaunchRequest& request);

    // SIGTERM now, SIGKILL after TERMINATE_GRACE, collected in the background. Also for a child
    // that has already exited.
    void terminate(pid_t pid);

    // True until the child exits. Leaves an exited child uncollected, so its pid cannot be
    // reused before `terminate`.
    static bool running(pid_t pid);

  private:
    struct Ending {
        pid_t pid;
        std::chrono::steady_clock::time_point kill_at;
        bool killed = false;
    };

    void run();
    void collect_endings();
    void kill_remaining();

    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<Ending> endings_;
    bool stopping_ = false;
    std::thread thread_;  // started by the first launch
};

}  // namespace calvadi::agent
