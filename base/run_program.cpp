#include "base/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/spawn_setup.h"

extern char** environ;

namespace calvadi {
namespace {

using Clock = std::chrono::steady_clock;

int wait_for_exit(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Reads until end of output, the deadline or the size cap; true when the output ended.
bool read_until_end(int fd, Clock::time_point deadline, std::size_t max_output, std::string& out) {
    char buffer[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return count == 0;
        out.append(buffer, static_cast<std::size_t>(count));
        if (out.size() > max_output) return false;
    }
}

}  // namespace

std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout, std::size_t max_output) {
    if (argv.empty()) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(pipe_fds[0]);
    const int write_end = pipe_fds[1];

    SpawnSetup spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, write_end, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = -1;
    const int spawned =
        posix_spawnp(&child, args[0], &spawn.actions, &spawn.attributes, args.data(), environ);
    ::close(write_end);  // only the child's copy may remain, so that its exit ends the output
    if (spawned != 0) return std::nullopt;

    std::string output;
    const bool ended = read_until_end(read_end.get(), deadline, max_output, output);
    if (!ended) ::kill(child, SIGKILL);
    const int status = wait_for_exit(child);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

}  // namespace calvadi
