// Shared helpers for the tests: temporary folders, environment overrides, child processes with
// captured output, and an application served on a real loopback port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "emergency/emergency_index.h"

namespace calvadi::testing {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    // Creates parent folders and writes `contents`; returns the file's path.
    fs::path write(const fs::path& relative, const std::string& contents) const;

  private:
    fs::path path_;
};

// Sets (or, with std::nullopt, unsets) process environment variables for one scope.
class ScopedEnv {
  public:
    explicit ScopedEnv(std::map<std::string, std::optional<std::string>> values);
    ScopedEnv(const std::string& name, std::optional<std::string> value)
        : ScopedEnv(std::map<std::string, std::optional<std::string>>{{name, std::move(value)}}) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A child process with its standard output and error captured through pipes.
class ChildProcess {
  public:
    // `env` entries replace or add to the current environment; a std::nullopt value removes one.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env = {});
    ~ChildProcess();  // kills the child if it is still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output, or std::nullopt when none came before the time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Reads output lines until one contains `text`; returns that line.
    std::optional<std::string> wait_for_line(const std::string& text,
                                             std::chrono::milliseconds timeout);
    // Waits for the exit status (128 + signal for a killed child); std::nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void terminate();
    // SIGKILL to the child and everything it started: no chance to clean up.
    void kill_now();
    // Everything read from the child so far, and whatever standard error held at exit.
    const std::string& output() const { return output_; }
    std::string error_output();

  private:
    void drain_output();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string pending_;
    std::string output_;
    std::optional<int> status_;
};

// Configuration for a test application: every data path inside `dir`, the web page from the
// source tree unless `web_dir` is given.
config::Config test_config(const fs::path& dir, std::map<std::string, std::string> env = {});

// Writes an executable shell script (a stand-in program) and returns its path.
fs::path write_script(const fs::path& path, const std::string& body);

// A stand-in for the desktop's URL opener: `bin/xdg-open` in `dir` records the URL it is given.
struct FakeBrowser {
    explicit FakeBrowser(const fs::path& dir);
    // PATH with the stand-in first.
    std::string path_variable() const;
    // The URL opened, once it arrives.
    std::optional<std::string> opened_url(std::chrono::milliseconds timeout) const;

    fs::path bin;
    fs::path record;
};

// The built program, the source tree's web folder.
// The shipped default corpus with its gazetteer, on the built-in encoder: loaded once per
// process and shared, as the tests only read it.
std::shared_ptr<const emergency::EmergencyIndex> default_corpus_index();

// An index holding exactly `records`, embedded by the built-in encoder (no corpus folder).
std::unique_ptr<emergency::EmergencyIndex> index_of(const std::vector<json::Json>& records);

// Polls `check` every `every` until it holds (true) or `limit` passes (false): a bound on how
// long a test waits for something another thread or process does, not a measurement.
bool eventually(const std::function<bool()>& check,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5));

// A process's state letter ('R', 'S', 'Z' and so on) from /proc, or '\0' when there is no such
// process. A process that ends while it is read counts as gone.
char process_state(pid_t pid);

// The pid a scripted model worker wrote into a reply through "pid={pid}"; -1 when there is none.
pid_t pid_in(const std::string& reply);

fs::path calvadi_binary();
fs::path source_web_dir();

}  // namespace calvadi::testing
