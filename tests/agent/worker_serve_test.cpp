// The worker's side of the protocol, run in a real worker process (the scripted worker) against
// a proxy played by the test.
#include "agent/worker_serve.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/worker_launcher.h"
#include "agent/worker_protocol.h"
#include "base/files.h"
#include "support/test_support.h"

namespace calvadi::agent {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Runs the scripted worker as a real child process that connects to a loopback listener owned by
// the test, which then plays the proxy over the accepted connection using the protocol functions.
// ScriptedWorker writes a rule script naming a request log into a temp dir, launches the worker
// with its arguments and a key line, and terminates the child at destruction unless exit_code
// collected it. Each test authenticates, reads the first message and then exchanges requests,
// checking replies, the log and the exit code. parse_worker_args is checked directly, without a
// process.
Deadline in(std::chrono::milliseconds wait) { return Clock::now() + wait; }

// A listener, a scripted worker started against it, and the key it was given.
class ScriptedWorker {
  public:
    // The script's first line is a JSON object naming the log file, followed by the test's rules.
    // key_line defaults to the hex key plus a line feed; tests pass other text to see how the
    // worker treats a bad key.
    explicit ScriptedWorker(const std::string& rules, std::optional<std::string> key_line = {}) {
        log_ = dir_.path() / "requests.log";
        const auto script =
            dir_.write("model.gguf", R"({"log": ")" + log_.string() + "\"}\n" + rules);
        // The listener exists before the launch so that the worker has something to connect to.
        // The arguments are host, port, script, a context of 512 and "-" for the gpu layers and
        // threads, which leaves both unset.
        listener_.emplace(listen_loopback(port_));
        pid_ = launcher_.launch(
            {SCRIPTED_WORKER,
             {"127.0.0.1", std::to_string(port_), script.string(), "512", "-", "-"},
             {},
             key_line.value_or(key_to_hex(key_) + "\n")});
    }
    // A child already reaped by exit_code must not be terminated again; collected_ is set only
    // there.
    ~ScriptedWorker() {
        if (!collected_) launcher_.terminate(pid_);
    }

    UniqueFd accept() { return UniqueFd(accept_connection(listener_->get(), in(10s))); }
    int listener() const { return listener_->get(); }
    const Key& key() const { return key_; }
    // A missing log reads as empty text, so searches in it find nothing.
    std::string log() const { return read_file(log_).value_or(""); }

    // The worker's exit code; waits up to ten seconds.
    std::optional<int> exit_code() {
        // Polls waitpid without blocking, 1000 times at 10 ms intervals. A child killed by a
        // signal is reported as 128 plus the signal number, so signal 9 gives 137.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                collected_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

  private:
    TempDir dir_;
    std::filesystem::path log_;
    Key key_ = random_key();
    std::uint16_t port_ = 0;
    std::optional<UniqueFd> listener_;
    WorkerLauncher launcher_;
    pid_t pid_ = -1;
    bool collected_ = false;
};

// A generate request with every field valid: an empty stop list, 16 tokens and temperature 0.0.
nlohmann::json gen(const std::string& prompt) {
    return {{"type", "gen"},
            {"prompt", prompt},
            {"stop", nlohmann::json::array()},
            {"max_tokens", 16},
            {"temperature", 0.0}};
}

// Sends one request and reads its reply, giving each step five seconds.
nlohmann::json ask(int fd, const nlohmann::json& request) {
    send_message(fd, request, in(5s));
    return read_message(fd, in(5s));
}

int count_of(const std::string& text, const std::string& what) {
    int count = 0;
    // Searching again from one past each match means overlapping occurrences are all counted.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST(WorkerServe, AnswersRequestsOneByOneUntilTheConnectionCloses) {
    // By the expectations below, the first rule turns a prompt containing "fail" into an error and
    // the empty-match rule echoes any other prompt, so "please fail" must reach the error rule
    // before the catch-all.
    ScriptedWorker worker(R"({"match": "fail", "action": "error", "error": "context full"})"
                          "\n"
                          R"({"match": "", "reply": "echo {prompt}"})"
                          "\n");
    const UniqueFd connection = worker.accept();
    authenticate_worker(connection.get(), worker.key(), in(10s));
    // ready must be the first message after the handshake.
    EXPECT_EQ(read_message(connection.get(), in(10s)), nlohmann::json({{"type", "ready"}}));

    using Json = nlohmann::json;
    EXPECT_EQ(ask(connection.get(), gen("héllo")), Json({{"type", "ok"}, {"text", "echo héllo"}}));
    // Bad requests get error replies and the worker keeps serving.
    const std::vector<std::pair<const char*, Json>> bad = {
        {"no prompt", Json{{"type", "gen"}}},
        {"prompt not text", Json{{"type", "gen"}, {"prompt", 5}}},
        {"stop not a list", Json{{"type", "gen"}, {"prompt", "x"}, {"stop", "x"}}},
        {"max_tokens not whole", Json{{"type", "gen"}, {"prompt", "x"}, {"max_tokens", 1.5}}},
        {"unknown type", Json{{"type", "load"}, {"prompt", "x"}}},
        {"type not text", Json{{"type", 1}}},
    };
    for (const auto& [name, request] : bad) {
        const Json reply = ask(connection.get(), request);
        EXPECT_EQ(reply.value("type", ""), "error") << name;
        EXPECT_FALSE(reply.value("error", "").empty()) << name;
    }
    // A frame that is not a valid message must also draw an error reply rather than end the
    // session; it is written as a raw frame because send_message only takes a JSON value to
    // encode.
    send_frame(connection.get(), "\xc1 not msgpack", in(5s));
    EXPECT_EQ(read_message(connection.get(), in(5s)).value("type", ""), "error");
    EXPECT_EQ(ask(connection.get(), gen("please fail")),
              Json({{"type", "error"}, {"error", "context full"}}));
    EXPECT_EQ(ask(connection.get(), gen("again")), Json({{"type", "ok"}, {"text", "echo again"}}));
    // Exactly one load in the log across all these requests means the model is loaded once for the
    // process, not once per request.
    EXPECT_EQ(count_of(worker.log(), "\"load\""), 1);

    ::shutdown(connection.get(), SHUT_RDWR);
    // After the shutdown, the worker's next read sees the connection closed, and exit code 0 is
    // expected.
    EXPECT_EQ(worker.exit_code(), 0);
}

TEST(WorkerServe, RefusesAProxyThatCannotProveTheKey) {
    ScriptedWorker worker(R"({"match": "", "reply": "x"})");
    const UniqueFd connection = worker.accept();
    // The test plays a proxy without the key: it sends a challenge, takes the 64-byte reply and
    // answers the worker's challenge, bytes 32 onward, with a MAC made under a different key.
    send_frame(connection.get(), std::string(CHALLENGE_BYTES, 'c'), in(10s));
    const std::string reply = read_frame(connection.get(), in(10s));
    ASSERT_EQ(reply.size(), 64U);
    // A correct-looking answer made with another key.
    const auto mac = challenge_answer(random_key(), Direction::proxy_to_worker, reply.substr(32));
    send_frame(connection.get(), std::string(mac.begin(), mac.end()), in(10s));

    // Any frame that arrives is a failure; the expected outcome is that the worker closes the
    // connection, exits with 1 and never logs a load.
    try {
        read_frame(connection.get(), in(10s));
        ADD_FAILURE() << "the worker sent a message to an unproven proxy";
    } catch (const ProtocolError& error) {
        EXPECT_EQ(error.failure(), ProtocolFailure::closed);
    }
    EXPECT_EQ(worker.exit_code(), 1);
    EXPECT_EQ(worker.log().find("\"load\""), std::string::npos) << "loaded before the proof";
}

TEST(WorkerServe, LoadErrorIsTheFirstMessage) {
    // The start rule makes loading fail; the error still goes over the authenticated connection as
    // the first message, and the worker then exits with 1.
    ScriptedWorker worker(R"({"start": "load_error", "error": "bad magic"})");
    const UniqueFd connection = worker.accept();
    authenticate_worker(connection.get(), worker.key(), in(10s));
    EXPECT_EQ(read_message(connection.get(), in(10s)),
              nlohmann::json({{"type", "error"}, {"error", "bad magic"}}));
    EXPECT_EQ(worker.exit_code(), 1);
}

TEST(WorkerServe, NoUsableKeyMeansNoConnection) {
    // An empty line, a non-hex line and 64 upper-case hex digits are all unusable keys, matching
    // key_from_hex's refusal of upper case.
    for (const std::string& line :
         {std::string(), std::string("not a key\n"), std::string(64, 'A') + "\n"}) {
        ScriptedWorker worker(R"({"match": "", "reply": "x"})", line);
        EXPECT_EQ(worker.exit_code(), 2) << line;
        // poll with a zero timeout checks, without waiting, whether a connection is pending on the
        // listener; zero ready descriptors means the worker exited with 2 without ever connecting.
        pollfd pending{worker.listener(), POLLIN, 0};
        EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the worker connected without a key";
    }
}

TEST(WorkerServe, StartArguments) {
    struct Case {
        std::vector<std::string> args;
        bool valid;
        std::optional<int> gpu_layers;
        std::optional<int> threads;
    };
    // Exactly six arguments are expected: host, port, model, context, gpu layers and threads,
    // where "-" leaves gpu layers or threads unset. Ports 0 and 65536, a context of 0, zero
    // threads, a word for the layer count, and numbers with stray characters or a leading space
    // are all refused; gpu layers of 0 is accepted.
    const std::vector<Case> cases = {
        {{"127.0.0.1", "4000", "m.gguf", "8192", "-", "-"}, true, {}, {}},
        {{"127.0.0.1", "4000", "m.gguf", "512", "33", "8"}, true, 33, 8},
        {{"127.0.0.1", "4000", "m.gguf", "512", "0", "-"}, true, 0, {}},
        {{"127.0.0.1", "4000", "m.gguf", "512", "-"}, false, {}, {}},
        {{"127.0.0.1", "4000", "m.gguf", "512", "-", "-", "x"}, false, {}, {}},
        {{"127.0.0.1", "0", "m.gguf", "512", "-", "-"}, false, {}, {}},
        {{"127.0.0.1", "65536", "m.gguf", "512", "-", "-"}, false, {}, {}},
        {{"127.0.0.1", "40x", "m.gguf", "512", "-", "-"}, false, {}, {}},
        {{"127.0.0.1", "4000", "m.gguf", "0", "-", "-"}, false, {}, {}},
        {{"127.0.0.1", "4000", "m.gguf", "512", "all", "-"}, false, {}, {}},
        {{"127.0.0.1", "4000", "m.gguf", "512", "-", "0"}, false, {}, {}},
        {{"127.0.0.1", "4000", "m.gguf", "512", "-", " 4"}, false, {}, {}},
    };
    for (const Case& c : cases) {
        // argv begins with a program name, as main would receive it, so the six arguments start at
        // index 1.
        std::vector<std::string> text = {"worker"};
        text.insert(text.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& arg : text) argv.push_back(arg.data());
        const auto parsed = parse_worker_args(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(parsed.has_value(), c.valid) << ::testing::PrintToString(c.args);
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, "127.0.0.1");
        EXPECT_EQ(parsed->port, 4000);
        EXPECT_EQ(parsed->model, "m.gguf");
        // Every valid case shares the host, port and model, so only the context, gpu layers and
        // threads differ between them.
        EXPECT_EQ(parsed->context, std::stoi(c.args[3]));
        EXPECT_EQ(parsed->gpu_layers, c.gpu_layers);
        EXPECT_EQ(parsed->threads, c.threads);
    }
}

}  // namespace
}  // namespace calvadi::agent
