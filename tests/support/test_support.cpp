/*
 * Test helpers that own operating-system resources for one test: a temporary directory removed at
 * destruction, environment variables restored at destruction, and a child process spawned in its
 * own process group with stdout and stderr on pipes. ChildProcess keeps stdout in pending_, the
 * text not yet returned as lines, and output_, everything read. wait reaps the child once and
 * caches its status, which the destructor and the kill methods check so that a reaped pid is not
 * signalled. The other functions build configs, poll for conditions, read /proc and cache a search
 * index shared by tests.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/files.h"

extern char** environ;

namespace calvadi::testing {

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place, which is why the pattern is a mutable string and
    // path_ is taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "calvadi-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(path_, error);
}

fs::path TempDir::write(const fs::path& relative, const std::string& contents) const {
    const fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    // The unnamed stream is closed at the end of this statement, so the file is complete when its
    // path is returned.
    std::ofstream(file, std::ios::binary) << contents;
    return file;
}

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
        const char* old = std::getenv(name.c_str());
        // values is a map, so each name comes once and saved_ holds its value from before any
        // change made here.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> merged;
    // Copies this process's environment, then applies the overrides: a value replaces,
    // std::nullopt removes; e.g. {"PATH", std::nullopt} spawns the child with no PATH.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string pair(*entry);
        const auto eq = pair.find('=');
        if (eq != std::string::npos) merged[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value) {
            merged[name] = *value;
        } else {
            merged.erase(name);
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : merged) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers point into env_strings and args, which stay alive until posix_spawnp has
    // returned.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps these pipe ends out of the child; only the copies dup2'd onto descriptors 1
    // and 2 stay open there, since dup2 clears the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // kill the whole group later
    // Group 0 makes the child lead a new group whose id is its pid, so kill(-pid_) reaches it and
    // its descendants.
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc =
        posix_spawnp(&pid_, args[0].c_str(), &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The write ends are closed first, so reads see end of file once the child and every
    // descendant holding them have exited.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        // A polite stop first, so servers such as Xvfb remove their lock files.
        ::kill(-pid_, SIGTERM);
        // Three seconds for a clean exit, then SIGKILL; the blocking waitpid reaps the child so no
        // zombie remains.
        if (!wait(std::chrono::seconds(3))) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ::close(out_fd_);
    ::close(err_fd_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Buffered lines are returned before reading more, so one read that brought several lines
        // serves several calls.
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd poll_fd{out_fd_, POLLIN, 0};
        // A poll time-out or interruption loops back to recompute the time left, which ends the
        // call once it reaches zero.
        if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        // At end of file or a read error, an unterminated remainder comes back once as a last
        // line, and std::nullopt after that.
        if (n <= 0) {
            if (pending_.empty()) return std::nullopt;
            std::string line;
            line.swap(pending_);
            return line;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        output_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& text,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto line = read_line(left);
        if (!line) return std::nullopt;
        // Lines without the text are dropped from pending_, though they remain in output_.
        if (line->find(text) != std::string::npos) return line;
    }
    return std::nullopt;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child ended by a signal reports 128 plus the signal number, e.g. 137 for SIGKILL,
            // as shells do.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            drain_output();
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::drain_output() {
    // Until end of file, or until nothing more comes (a grandchild may still hold the pipe).
    char buffer[4096];
    pollfd poll_fd{out_fd_, POLLIN, 0};
    // Each round waits at most 200 ms, so a descendant still holding the pipe delays this by no
    // more than that once output stops.
    while (::poll(&poll_fd, 1, 200) > 0) {
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending_.append(buffer, static_cast<std::size_t>(n));
        output_.append(buffer, static_cast<std::size_t>(n));
    }
}

void ChildProcess::kill_now() {
    if (!status_) ::kill(-pid_, SIGKILL);
}

void ChildProcess::terminate() {
    if (!status_) ::kill(-pid_, SIGTERM);
}

std::string ChildProcess::error_output() {
    std::string text;
    char buffer[4096];
    ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(err_fd_, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

config::Config test_config(const fs::path& dir, std::map<std::string, std::string> env) {
    // emplace leaves a CALVADI_DATA_DIR the caller already set in place.
    env.emplace("CALVADI_DATA_DIR", (dir / "user").string());
    config::Location location{dir / "root", false};
    fs::create_directories(location.root);
    // The web directory is linked, not copied, and only when absent, so a second call on the same
    // dir does not fail on the existing link.
    if (!fs::exists(location.root / "web"))
        fs::create_directory_symlink(source_web_dir(), location.root / "web");
    return config::load_config(config::Environment(std::move(env)), location);
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    // The state field follows the last ')' because the command name in parentheses may itself hold
    // ')' or spaces; e.g. "123 (a) b) S 1" gives 'S'. '\0' comes back when the file reads as empty
    // or is too short.
    return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

pid_t pid_in(const std::string& reply) {
    const auto at = reply.find("pid=");
    // std::stol reads the digits after "pid=" and stops at the first non-digit; a reply without
    // "pid=" gives -1.
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(reply.substr(at + 4)));
}

fs::path write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // Mode 755, so the script can be run directly through its #!/bin/sh line.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
}

FakeBrowser::FakeBrowser(const fs::path& dir) : bin(dir / "bin"), record(dir / "opened.txt") {
    write_script(bin / "xdg-open", "echo \"$1\" > '" + record.string() + "'\n");
}

std::string FakeBrowser::path_variable() const {
    const char* path = std::getenv("PATH");
    return bin.string() + ":" + (path ? path : "");
}

std::optional<std::string> FakeBrowser::opened_url(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto text = read_file(record); text && !text->empty())
            return text->substr(0, text->find('\n'));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::shared_ptr<const emergency::EmergencyIndex> default_corpus_index() {
    // Built on the first call and shared by every later caller; a function-local static is
    // initialized once, even across threads.
    static const auto index = [] {
        emergency::IndexSources sources;
        sources.corpus_dir = fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory";
        sources.geo_dir = fs::path(CALVADI_SOURCE_DIR) / "emergency/geo";
        return std::make_shared<const emergency::EmergencyIndex>(
            sources, std::make_shared<const encoder::TextEncoder>(std::nullopt));
    }();
    return index;
}

std::unique_ptr<emergency::EmergencyIndex> index_of(const std::vector<json::Json>& records) {
    // One empty directory for all calls; corpus_dir names a child of it that is never created, so
    // the index holds only the given records.
    static TempDir empty;
    emergency::IndexSources sources;
    sources.corpus_dir = empty.path() / "none";
    auto index = std::make_unique<emergency::EmergencyIndex>(sources);
    // EXPECT rather than ASSERT so the helper can still return a value; a mismatch marks the test
    // failed and the index is returned anyway.
    EXPECT_EQ(index->add_records(records), records.size());
    return index;
}

fs::path calvadi_binary() { return CALVADI_BINARY; }
fs::path source_web_dir() { return fs::path(CALVADI_SOURCE_DIR) / "web"; }

}  // namespace calvadi::testing
