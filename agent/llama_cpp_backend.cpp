/*
 * Runs the model in a child worker process and exchanges JSON messages with it over a loopback TCP
 * connection. A call to generate holds generation_mutex_ and calls ensure_worker, which reuses a
 * connected live worker or else starts one. The start opens a listener, launches the worker with a
 * random key on its standard input, accepts and authenticates the first connection, and then waits
 * for a "ready" message. A transport failure kills the worker, so the next generate starts a fresh
 * one. state_mutex_ guards only what status reads need, and ExitShutdown sends SIGTERM to every
 * registered backend's worker when the process exits.
 */
#include "agent/llama_cpp_backend.h"

#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "agent/model_runtime.h"
#include "agent/worker_protocol.h"
#include "base/log.h"

namespace calvadi::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* WORKER_HOST = "127.0.0.1";

// Keeps a configured time-out of any size representable as a steady-clock deadline.
Deadline deadline_after(double seconds) {
    // Negative times become 0, which gives a deadline that has already passed. Times above 1e9 s
    // are capped so the cast to the clock's integer ticks cannot overflow; for example, 1e12
    // becomes 1e9.
    const std::chrono::duration<double> wait(std::clamp(seconds, 0.0, 1e9));
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
}

// Optional counts reach the worker as "-" when absent; the header's settings describe an absent
// value as the worker's choice.
std::string count_argument(const std::optional<int>& count) {
    return count ? std::to_string(*count) : "-";
}

// The error_code overload turns a missing or unreadable path into false instead of an exception;
// an absent path is false as well.
bool model_present(const std::optional<fs::path>& path) {
    std::error_code error;
    return path && fs::is_regular_file(*path, error);
}

std::runtime_error failure(const std::string& message) { return std::runtime_error(message); }

// The handshake's failures in words that say which step went wrong.
std::string start_failure_reason(const ProtocolError& error, double accept_timeout_s) {
    switch (error.failure()) {
        case ProtocolFailure::timed_out:
            return "no authenticated connection within " + std::to_string(accept_timeout_s) + " s";
        case ProtocolFailure::peer_exited: return "the worker exited before it connected";
        default: return error.what();
    }
}

}  // namespace

// Ends every backend's worker when the program exits, even through std::exit from anywhere.
class ExitShutdown {
  public:
    // Built by the first backend's constructor. Every later call returns the same registry.
    static ExitShutdown& instance() {
        static ExitShutdown registry;
        // Registered after the registry is built, so it runs before the registry is destroyed.
        static const bool registered = (std::atexit(&ExitShutdown::at_exit), true);
        (void)registered;
        return registry;
    }
    void add(LlamaCppBackend* backend) {
        std::lock_guard lock(mutex_);
        backends_.insert(backend);
    }
    void remove(LlamaCppBackend* backend) {
        std::lock_guard lock(mutex_);
        backends_.erase(backend);
    }

  private:
    // Holds the registry lock while it signals, so a backend whose destructor is running waits in
    // remove until the loop ends. terminate_at_exit takes only state_mutex_, so a generation in
    // progress on another thread cannot block exit.
    static void at_exit() {
        ExitShutdown& registry = instance();
        std::lock_guard lock(registry.mutex_);
        for (LlamaCppBackend* backend : registry.backends_) backend->terminate_at_exit();
    }

    std::mutex mutex_;  // guards backends_
    // Raw pointers, added in each constructor and removed at the start of each destructor. The set
    // therefore never holds a destroyed backend.
    std::set<LlamaCppBackend*> backends_;
};

// ctx is clamped to [1, 2^24] before the narrowing to int. For example, 0 becomes 1 and 10^9
// becomes 16777216.
LlamaCppSettings llama_cpp_settings(const config::Config& config) {
    LlamaCppSettings settings;
    settings.context = static_cast<int>(std::clamp<std::int64_t>(config.llm.ctx, 1, 1 << 24));
    settings.accept_timeout_s = config.llm.accept_timeout_s;
    settings.load_timeout_s = config.llm.load_timeout_s;
    settings.gen_timeout_s = config.llm.gen_timeout_s;
    settings.working_dir = config.paths.root;
    return settings;
}

LlamaCppBackend::LlamaCppBackend(std::optional<fs::path> model_path, LlamaCppSettings settings)
    : settings_(std::move(settings)), model_path_(std::move(model_path)) {
    ExitShutdown::instance().add(this);
}

// The backend leaves the registry first, so at_exit cannot reach a half-destroyed object. Taking
// generation_mutex_ then waits for any running generate before the worker is killed.
LlamaCppBackend::~LlamaCppBackend() {
    ExitShutdown::instance().remove(this);
    std::lock_guard lock(generation_mutex_);
    kill_worker();
}

// The path is copied under the lock, and the filesystem checks run after it is released, so status
// reads never hold state_mutex_ across I/O.
bool LlamaCppBackend::available() const {
    std::optional<fs::path> path;
    {
        std::lock_guard lock(state_mutex_);
        path = model_path_;
    }
    return model_present(path) && model_worker_executable().has_value();
}

bool LlamaCppBackend::warm() const {
    std::lock_guard lock(state_mutex_);
    // warm_ alone can outlive a worker that crashed between calls, so the process is also checked.
    return warm_ && WorkerLauncher::running(worker_pid_);
}

std::string LlamaCppBackend::status_hint() const {
    std::optional<fs::path> path;
    std::optional<std::string> load_error;
    {
        std::lock_guard lock(state_mutex_);
        path = model_path_;
        load_error = load_error_;
    }
    // The checks run in a fixed order: missing model file, missing worker executable, last load
    // error. Only when all three pass is the answer "ready".
    if (!model_present(path)) {
        return std::string("no Hermes model file found — run: ") + FETCH_MODEL_HINT;
    }
    if (!model_worker_executable()) {
        return std::string(
                   "the local model runtime is not installed — run scripts/setup.sh, "
                   "which builds ") +
               MODEL_WORKER_NAME + " (your Hermes model file is present)";
    }
    if (load_error) return "the local model failed to load: " + *load_error;
    return "ready";
}

void LlamaCppBackend::rebind(std::optional<fs::path> model_path) {
    // Holding generation_mutex_ makes the rebind wait for a running generation. The worker is
    // killed before the path changes, and the old model's load error is dropped so status_hint no
    // longer reports it.
    std::lock_guard lock(generation_mutex_);
    kill_worker();
    const std::string named = model_path ? model_path->string() : "no model";
    {
        std::lock_guard state(state_mutex_);
        model_path_ = std::move(model_path);
        load_error_.reset();
    }
    log_info("LLM backend rebound to " + named);
}

std::string LlamaCppBackend::generate(const std::string& prompt,
                                      const std::vector<std::string>& stop, int max_tokens,
                                      double temperature) {
    std::lock_guard lock(generation_mutex_);
    ensure_worker();
    const nlohmann::json request = {{"type", "gen"},
                                    {"prompt", prompt},
                                    {"stop", stop},
                                    {"max_tokens", max_tokens},
                                    {"temperature", temperature}};
    try {
        send_message(connection_->get(), request, deadline_after(settings_.gen_timeout_s));
    } catch (const ProtocolError& error) {
        // A prompt too large for one frame never reached the worker, which stays usable.
        if (error.failure() != ProtocolFailure::too_large) kill_worker();
        throw failure(std::string("model worker unavailable: ") + error.what());
    }
    // A malformed reply comes back from receive as null, with the worker already killed. It has no
    // "type" or "error" field, so it ends in "generation failed".
    const nlohmann::json reply = receive(settings_.gen_timeout_s);
    if (text_field(reply, "type") == "ok") return text_field(reply, "text").value_or("");
    // An error reply leaves the worker running for the next call.
    const auto error = text_field(reply, "error");
    throw failure(error && !error->empty() ? *error : "generation failed");
}

void LlamaCppBackend::ensure_worker() {
    // This is the fast path for a connected, running worker. In every other case, any leftover
    // connection, listener or process is cleared first.
    if (connection_ && worker_alive()) return;
    kill_worker();
    std::optional<fs::path> model;
    {
        std::lock_guard lock(state_mutex_);
        model = model_path_;
    }
    if (!model_present(model)) {
        throw failure(std::string("no Hermes GGUF found — run: ") + FETCH_MODEL_HINT);
    }
    try {
        spawn_worker(*model);
    } catch (const std::exception& error) {
        // A failed start can leave a listener, connection or launched process behind; kill_worker
        // clears all three.
        kill_worker();
        throw failure(std::string("could not start the model worker: ") + error.what());
    }
    // The first message after authentication reports whether the model loaded, so it gets the
    // longer load_timeout_s.
    const nlohmann::json first = receive(settings_.load_timeout_s);
    if (text_field(first, "type") == "ready") {
        std::lock_guard lock(state_mutex_);
        warm_ = true;
        return;
    }
    const auto error = text_field(first, "error");
    const std::string reason = error && !error->empty() ? *error : "unknown";
    {
        std::lock_guard lock(state_mutex_);
        // The reason stays for status_hint until a later start authenticates or rebind clears it.
        load_error_ = reason;
    }
    kill_worker();
    throw failure("model failed to load: " + reason);
}

void LlamaCppBackend::spawn_worker(const fs::path& model) {
    const auto executable = model_worker_executable();
    if (!executable) throw failure(std::string(MODEL_WORKER_NAME) + " is not installed");
    Key key = random_key();
    std::uint16_t port = 0;
    // The listener exists before the launch, so the worker has a port to connect to as soon as it
    // runs.
    listener_.emplace(listen_loopback(port));
    LaunchRequest request{
        *executable,
        {WORKER_HOST, std::to_string(port), model.string(), std::to_string(settings_.context),
         count_argument(settings_.gpu_layers), count_argument(settings_.threads)},
        settings_.working_dir,
        key_to_hex(key) + "\n"};
    const pid_t pid = launcher_.launch(request);
    // The hex copy of the key is wiped as soon as the launch has taken it.
    sodium_memzero(request.standard_input.data(), request.standard_input.size());
    {
        std::lock_guard lock(state_mutex_);
        worker_pid_ = pid;
        warm_ = false;
    }
    const Deadline deadline = deadline_after(settings_.accept_timeout_s);
    // Lets the accept and authentication waits end as soon as the worker exits, instead of running
    // to the deadline.
    const StillAlive alive = [this] { return worker_alive(); };
    try {
        connection_.emplace(accept_connection(listener_->get(), deadline, alive));
        // No second connection is ever wanted: whoever connected first is checked, and a
        // stranger that got there first fails the start.
        listener_.reset();
        authenticate_worker(connection_->get(), key, deadline, alive);
    } catch (const ProtocolError& error) {
        sodium_memzero(key.data(), key.size());
        throw failure(start_failure_reason(error, settings_.accept_timeout_s));
    }
    sodium_memzero(key.data(), key.size());
    {
        std::lock_guard lock(state_mutex_);
        // A worker that authenticated clears the previous load error; a new one is recorded if its
        // load fails.
        load_error_.reset();
    }
    log_info("LLM worker started (pid=" + std::to_string(pid) + ")");
}

nlohmann::json LlamaCppBackend::receive(double timeout_s) {
    if (!connection_) throw failure("model worker not connected");
    try {
        return read_message(connection_->get(), deadline_after(timeout_s),
                            [this] { return worker_alive(); });
    } catch (const ProtocolError& error) {
        // Any failure while reading leaves the connection in an unknown state, so the worker is
        // killed before the failure is mapped to a message.
        kill_worker();
        switch (error.failure()) {
            case ProtocolFailure::timed_out: throw failure("model worker timed out");
            case ProtocolFailure::peer_exited: throw failure("model worker crashed (native abort)");
            // Bytes that are no message map: answered like a reply without fields, and the
            // worker that sent them is not trusted with another request.
            case ProtocolFailure::malformed: return nullptr;
            default: throw failure(std::string("model worker died: ") + error.what());
        }
    }
}

void LlamaCppBackend::kill_worker() {
    // Connection and listener close first. The pid is then taken and reset under the lock, and the
    // process is ended outside the lock, so status reads never wait on termination.
    connection_.reset();
    listener_.reset();
    pid_t pid = -1;
    {
        std::lock_guard lock(state_mutex_);
        pid = std::exchange(worker_pid_, -1);
        warm_ = false;
    }
    launcher_.terminate(pid);
}

bool LlamaCppBackend::worker_alive() const {
    std::lock_guard lock(state_mutex_);
    return WorkerLauncher::running(worker_pid_);
}

void LlamaCppBackend::terminate_at_exit() {
    std::lock_guard lock(state_mutex_);
    // Only signals and never waits or reaps. The pid check skips backends that have no worker.
    if (worker_pid_ > 0) ::kill(worker_pid_, SIGTERM);
}

}  // namespace calvadi::agent
