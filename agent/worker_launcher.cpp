#include "agent/worker_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>

#include "base/files.h"
#include "base/spawn_setup.h"

extern char** environ;

namespace calvadi::agent {

namespace {

// How often endings are checked while some are pending.
constexpr auto COLLECT_INTERVAL = std::chrono::milliseconds(20);

pid_t spawn_now(const LaunchRequest& request) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    const UniqueFd read_end(pipe_fds[0]);
    {
        const UniqueFd write_end(pipe_fds[1]);
        // A fresh pipe holds far more than a key line, and our read end keeps it open, so this
        // neither blocks nor raises SIGPIPE.
        if (::write(write_end.get(), request.standard_input.data(),
                    request.standard_input.size()) !=
            static_cast<ssize_t>(request.standard_input.size())) {
            throw std::runtime_error(std::string("pipe write: ") + std::strerror(errno));
        }
    }

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, read_end.get(), STDIN_FILENO);
    // Every other descriptor is closed in the child, whether or not someone forgot
    // close-on-exec: the worker must never hold the server's listening sockets.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    if (!request.working_dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir.c_str());
    }
    std::vector<std::string> argv_text;
    argv_text.push_back(request.executable.string());
    argv_text.insert(argv_text.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argv_text) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, request.executable.c_str(), &setup.actions,
                                 &setup.attributes, argv.data(), environ);
    if (rc != 0) throw std::runtime_error(request.executable.string() + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

WorkerLauncher::~WorkerLauncher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    kill_remaining();  // endings queued when no thread ever ran
}

pid_t WorkerLauncher::launch(const LaunchRequest& request) {
    std::promise<pid_t> started;
    auto result = started.get_future();
    {
        std::lock_guard lock(mutex_);
        if (stopping_) throw std::runtime_error("the launcher is shutting down");
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        tasks_.emplace_back([&request, &started] {
            try {
                started.set_value(spawn_now(request));
            } catch (...) {
                started.set_exception(std::current_exception());
            }
        });
    }
    wake_.notify_all();
    return result.get();
}

void WorkerLauncher::terminate(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);  // harmless for a child that already exited: it is not collected yet
    {
        std::lock_guard lock(mutex_);
        endings_.push_back({pid, std::chrono::steady_clock::now() + TERMINATE_GRACE});
    }
    wake_.notify_all();
}

bool WorkerLauncher::running(pid_t pid) {
    if (pid <= 0) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return false;  // not our child any more (collected, or SIGCHLD is ignored)
    }
    return info.si_pid == 0;
}

void WorkerLauncher::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (endings_.empty()) {
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty() || !endings_.empty(); });
        } else {
            wake_.wait_for(lock, COLLECT_INTERVAL, [this] { return stopping_ || !tasks_.empty(); });
        }
        if (stopping_) break;
        while (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();  // a launch takes milliseconds; terminate() need not wait for it
            task();
            lock.lock();
        }
        collect_endings();
    }
    lock.unlock();
    kill_remaining();
}

void WorkerLauncher::collect_endings() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(endings_, [now](Ending& ending) {
        int status = 0;
        const pid_t done = ::waitpid(ending.pid, &status, WNOHANG);
        if (done == ending.pid || (done < 0 && errno == ECHILD)) return true;
        if (!ending.killed && now >= ending.kill_at) {
            ::kill(ending.pid, SIGKILL);
            ending.killed = true;
        }
        return false;
    });
}

void WorkerLauncher::kill_remaining() {
    std::lock_guard lock(mutex_);
    for (const Ending& ending : endings_) {
        ::kill(ending.pid, SIGKILL);
        int status = 0;
        while (::waitpid(ending.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    endings_.clear();
}

}  // namespace calvadi::agent
