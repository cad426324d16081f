#include "agent/trace_monitor.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"

extern char** environ;

namespace calvadi::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TRACE_ON = "CALVADI_AGENT_TRACE=1";

// The parent's environment with tracing switched on, so the viewer reads the same settings.
std::vector<std::string> monitor_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view pair(*entry);
        if (!pair.starts_with("CALVADI_AGENT_TRACE=")) entries.emplace_back(pair);
    }
    entries.emplace_back(TRACE_ON);
    return entries;
}

}  // namespace

fs::path monitor_program() {
    const fs::path self = executable_path();
    return self.empty() ? fs::path(AGENT_MONITOR_NAME) : self.parent_path() / AGENT_MONITOR_NAME;
}

bool launch_monitor(const fs::path& viewer) {
    std::error_code error;
    if (!fs::exists(viewer, error)) {
        log_warning("agent monitor script not found at " + viewer.string());
        return false;
    }
    std::string program = viewer.string();
    char* argv[] = {program.data(), nullptr};
    std::vector<std::string> env_strings = monitor_environment();
    std::vector<char*> envp;
    for (std::string& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The viewer outlives any request: it must not hold the server's sockets or files open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    const int failure = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
        log_warning(std::string("could not launch agent monitor: ") + std::strerror(failure));
        return false;
    }
    // Reap the viewer in the background whenever it is closed, so it never lingers as a zombie.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool launch_monitor() { return launch_monitor(monitor_program()); }

}  // namespace calvadi::agent
