// calvadi-scripted-worker: a model worker that follows a script instead of running a model, so
// the server's handling of slow, silent, crashing and lying workers can be tested with the real
// protocol. Start arguments and key hand-over are the real worker's.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/worker_protocol.h"
#include "agent/worker_serve.h"
#include "base/files.h"
#include "worker_script.h"

namespace {

using calvadi::UniqueFd;
using calvadi::agent::Clock;
using calvadi::testing::ScriptRule;
using calvadi::testing::WorkerScript;
namespace agent = calvadi::agent;

constexpr auto HANDSHAKE_TIME = std::chrono::seconds(30);

[[noreturn]] void wait_forever() {
    while (true) ::pause();
}

std::int64_t monotonic_ns() {
    // CLOCK_MONOTONIC is shared by every process on the machine, so tests can compare times
    // logged by successive workers.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// One JSON line per event, in one write so lines of successive workers never mix.
void log_event(const WorkerScript& script, const std::string& event) {
    if (script.log.empty()) return;
    const std::string line = R"({"event": ")" + event + R"(", "pid": )" +
                             std::to_string(::getpid()) + R"(, "t": )" +
                             std::to_string(monotonic_ns()) + "}\n";
    const UniqueFd fd(::open(script.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.valid() && ::write(fd.get(), line.data(), line.size()) < 0) {
        std::perror("scripted worker: log");
    }
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Exits while a child keeps every descriptor, the connection among them, open: the server
// sees no end of stream and has to notice the exit itself.
[[noreturn]] void exit_leaving_socket_open() {
    const pid_t child = ::fork();
    if (child == 0) {
        // Off the test's output pipes, so nothing waits for this child; gone in 10 s.
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        ::alarm(10);
        wait_forever();
    }
    std::_Exit(4);
}

class ScriptEngine : public agent::WorkerEngine {
  public:
    explicit ScriptEngine(calvadi::testing::ScriptLoad load) : load_(std::move(load)) {}

    std::optional<std::string> load(const agent::WorkerArgs&) override {
        if (!load_.script) return load_.error;
        const WorkerScript& script = *load_.script;
        log_event(script, "load");
        if (script.start == "slow_ready") {
            std::this_thread::sleep_for(std::chrono::milliseconds(script.delay_ms));
        }
        if (script.start == "load_error") return script.error;
        return std::nullopt;
    }

    std::string generate(const agent::GenerationRequest& request) override {
        const WorkerScript& script = *load_.script;
        log_event(script, "start");
        const ScriptRule* rule = find_rule(request.prompt);
        if (rule == nullptr) {
            log_event(script, "end");
            throw std::runtime_error("no rule for this prompt");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rule->delay_ms));
        if (rule->action == "hang") wait_forever();
        if (rule->action == "abort") std::abort();
        if (rule->action == "exit") std::_Exit(3);
        if (rule->action == "orphan") exit_leaving_socket_open();
        log_event(script, "end");
        if (rule->action == "error") throw std::runtime_error(rule->error);
        std::string text = rule->reply;
        replace_all(text, "{pid}", std::to_string(::getpid()));
        replace_all(text, "{prompt}", request.prompt);
        return text;
    }

  private:
    const ScriptRule* find_rule(const std::string& prompt) const {
        for (const ScriptRule& rule : load_.script->rules) {
            if (prompt.find(rule.match) != std::string::npos) return &rule;
        }
        return nullptr;
    }

    calvadi::testing::ScriptLoad load_;
};

// Connects without the key and answers the server's challenge with noise.
void connect_as_stranger(const agent::WorkerArgs& args) {
    const UniqueFd fd(agent::connect_to(args.host, args.port));
    agent::read_frame(fd.get(), Clock::now() + HANDSHAKE_TIME);
    agent::send_frame(fd.get(), std::string(64, 'x'), Clock::now() + HANDSHAKE_TIME);
    // Keep the connection until the server has judged it.
    try {
        agent::read_frame(fd.get(), Clock::now() + HANDSHAKE_TIME);
    } catch (const agent::ProtocolError&) {
    }
}

// The start modes that break the protocol, done by hand with the protocol's own pieces.
int misbehave_at_start(const agent::WorkerArgs& args, const WorkerScript& script) {
    auto key = agent::read_key_line(STDIN_FILENO);
    if (!key) return 2;
    if (script.start == "wrong_key") (*key)[0] ^= 1;
    const UniqueFd fd(agent::connect_to(args.host, args.port));
    agent::authenticate_proxy(fd.get(), *key, Clock::now() + HANDSHAKE_TIME);
    if (script.start == "oversize_frame") {
        const unsigned char header[4] = {0xff, 0xff, 0xff, 0xff};
        if (::write(fd.get(), header, sizeof header) != sizeof header) return 1;
    } else if (script.start == "garbage_frame") {
        agent::send_frame(fd.get(), "\xc1\xc1 not a message", Clock::now() + HANDSHAKE_TIME);
    }
    wait_forever();  // the server ends us
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = agent::parse_worker_args(argc, argv);
    if (!args) {
        std::fprintf(stderr, "usage: %s HOST PORT SCRIPT CONTEXT GPU_LAYERS|- THREADS|-\n",
                     argv[0]);
        return 2;
    }
    // Scripted aborts are expected: no core files for them.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    auto load = calvadi::testing::load_worker_script(args->model);
    if (load.script) log_event(*load.script, "begin");  // every started worker, whatever its mode
    if (load.script && load.script->ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
    try {
        if (load.script) {
            const std::string& start = load.script->start;
            if (start == "stranger_first") connect_as_stranger(*args);
            if (start == "no_ready" || start == "wrong_key" || start == "oversize_frame" ||
                start == "garbage_frame") {
                return misbehave_at_start(*args, *load.script);
            }
        }
        ScriptEngine engine(std::move(load));
        return agent::serve_worker(*args, engine);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "scripted worker: %s\n", error.what());
        return 1;
    }
}
