#include "agent/trace_monitor.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/spawn_setup.h"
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

bool display_is_set() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// The first executable `name` in a folder of PATH.
std::optional<fs::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty()) {
            const fs::path candidate = fs::path(folder) / name;
            std::error_code error;
            if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// The command that shows the viewer: a terminal window of its own when there is a desktop to
// put one on, otherwise the viewer itself, whose lines then join the launcher's output.
std::vector<std::string> monitor_command(const fs::path& viewer) {
    if (display_is_set()) {
        if (const auto terminal = find_on_path(TERMINAL_NAME))
            return {terminal->string(), "-e", viewer.string()};
    }
    return {viewer.string()};
}

// Reaps `child` in the background whenever it ends, so it never lingers as a zombie.
void reap_in_background(pid_t child) {
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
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
    std::vector<std::string> command = monitor_command(viewer);
    std::vector<char*> argv;
    for (std::string& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = monitor_environment();
    std::vector<char*> envp;
    for (std::string& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The viewer outlives any request: it must not hold the server's sockets or files open.
    SpawnSetup setup;
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    pid_t child = 0;
    const int failure = posix_spawn(&child, argv[0], &setup.actions, &setup.attributes,
                                    argv.data(), envp.data());
    if (failure != 0) {
        log_warning(std::string("could not launch agent monitor: ") + std::strerror(failure));
        return false;
    }
    reap_in_background(child);
    return true;
}

bool launch_monitor() { return launch_monitor(monitor_program()); }

}  // namespace calvadi::agent
