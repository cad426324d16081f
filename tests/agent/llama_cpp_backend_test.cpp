// The model backend against real worker processes: the scripted worker, which speaks the real
// protocol and then stalls, lies, crashes or answers as its script says.
#include "agent/llama_cpp_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/worker_protocol.h"
#include "support/test_support.h"

namespace calvadi::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// One line of the scripted worker's request log: the event kind, the worker process that wrote it,
// and a time value used only for ordering.
struct LogEvent {
    std::string event;
    pid_t pid;
    std::int64_t t;
};

// The message `action` throws, or "" after recording a test failure.
std::string failure_of(const std::function<void()>& action) {
    // Any std::exception counts. Its what() text is returned so the callers can compare exact
    // messages or prefixes.
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    ADD_FAILURE() << "no exception";
    return "";
}

// rfind starting at position 0 can only match at the start, so this is a prefix check without
// scanning the whole text.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

using testing::pid_in;
using testing::process_state;
using testing::eventually;

// Gone from the process table: exited and collected by its parent, so no zombie either.
bool collected(pid_t pid) {
    // process_state returning '\0' means no entry exists. A zombie still has an entry, so this
    // also proves the worker was reaped.
    return eventually([pid] { return process_state(pid) == '\0'; });
}

// Each test gets a fresh temporary directory and log, and CALVADI_MODEL_WORKER points at the
// scripted worker for the fixture's lifetime. dir_ must be declared before log_, because log_ is
// built from it.
class LlamaCppBackendTest : public ::testing::Test {
  protected:
    // A script with the request log first; returns its path.
    fs::path script(const std::string& lines, const std::string& name = "model.gguf") const {
        // The first line tells the worker where to append its log; the rest are its rules. The
        // file doubles as the model path given to the backend.
        return dir_.write(name, R"({"log": ")" + log_.string() + "\"}\n" + lines);
    }

    // The short load and generation time-outs let the time-out tests finish in about a second,
    // while the other tests keep generous limits.
    static LlamaCppSettings settings(double load_s = 10, double gen_s = 30) {
        LlamaCppSettings settings;
        settings.context = 512;
        settings.accept_timeout_s = 10;
        settings.load_timeout_s = load_s;
        settings.gen_timeout_s = gen_s;
        return settings;
    }

    // Rereads the whole log on every call, so a later read also sees events from earlier requests.
    // An empty kind returns every event.
    std::vector<LogEvent> events(const std::string& kind = {}) const {
        std::vector<LogEvent> found;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            const auto json = nlohmann::json::parse(line);
            LogEvent event{json["event"], json["pid"], json["t"]};
            if (kind.empty() || event.event == kind) found.push_back(event);
        }
        return found;
    }

    // Waits until the log holds `count` events of `kind`.
    bool logged(const std::string& kind, std::size_t count) const {
        // Polls through eventually, which lets tests wait for the worker to reach a step, such as
        // a request starting, before acting.
        return eventually([&] { return events(kind).size() >= count; });
    }

    TempDir dir_;
    fs::path log_ = dir_.path() / "requests.log";
    ScopedEnv worker_{"CALVADI_MODEL_WORKER", SCRIPTED_WORKER};
};

// The empty match is the catch-all. Any rules placed before it take precedence, as HANG_ON_GO
// shows, and pid_in reads the reply to tell workers apart.
const char* const PID_RULE = R"({"match": "", "reply": "pid={pid}"})";
// A worker that hangs in the generation for "go" and answers anything else with its pid.
const std::string HANG_ON_GO =
    std::string(R"({"match": "go", "action": "hang"})") + "\n" + PID_RULE;

// Three model paths are tried: none, a missing file and a directory. The refusal comes from the
// path check, before any worker is started.
TEST_F(LlamaCppBackendTest, NoModelFileStartsNothing) {
    // A stand-in worker that would leave a mark if anything ran it.
    const fs::path marker = dir_.path() / "ran";
    const fs::path stand_in =
        testing::write_script(dir_.path() / "bin/worker", "touch '" + marker.string() + "'\n");
    const ScopedEnv env("CALVADI_MODEL_WORKER", stand_in.string());
    fs::create_directories(dir_.path() / "folder.gguf");
    for (const std::optional<fs::path>& model :
         {std::optional<fs::path>(), std::optional(dir_.path() / "missing.gguf"),
          std::optional(dir_.path() / "folder.gguf")}) {
        LlamaCppBackend backend(model, settings());
        const std::string label = model ? model->string() : "none";
        EXPECT_FALSE(backend.available()) << label;
        EXPECT_FALSE(backend.warm()) << label;
        EXPECT_TRUE(starts_with(backend.status_hint(), "no Hermes model file found — run: "))
            << backend.status_hint();
        EXPECT_TRUE(
            starts_with(failure_of([&] { backend.generate("hi", {}); }), "no Hermes GGUF found"))
            << label;
    }
    EXPECT_FALSE(fs::exists(marker));
}

// The model file exists but the worker program does not. The status names both facts, and the
// request log stays empty because no worker ever ran.
TEST_F(LlamaCppBackendTest, MissingRuntimeIsNamedAndNothingStarts) {
    const ScopedEnv env("CALVADI_MODEL_WORKER", (dir_.path() / "no-such-worker").string());
    LlamaCppBackend backend(script(PID_RULE), settings());
    EXPECT_FALSE(backend.available());
    const std::string hint = backend.status_hint();
    EXPECT_NE(hint.find("runtime is not installed"), std::string::npos) << hint;
    EXPECT_NE(hint.find("(your Hermes model file is present)"), std::string::npos) << hint;
    EXPECT_TRUE(starts_with(failure_of([&] { backend.generate("hi", {}); }),
                            "could not start the model worker: "));
    EXPECT_TRUE(events().empty());
}

TEST_F(LlamaCppBackendTest, WorkerStartsOnFirstGenerateAndStaysLoaded) {
    LlamaCppBackend backend(script(R"({"match": "echo", "reply": "{prompt}"})"
                                   "\n" +
                                   std::string(PID_RULE)),
                            settings());
    EXPECT_TRUE(backend.available());
    EXPECT_EQ(backend.status_hint(), "ready");
    EXPECT_FALSE(backend.warm());
    EXPECT_TRUE(events().empty()) << "started before the first generate";

    // Before this call the backend is available but not warm and has logged nothing. The first
    // generate starts the worker.
    const pid_t pid = pid_in(backend.generate("who", {"</tool_call>", "<|im_end|>"}, 64, 0.0));
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(backend.warm());
    // The echo rule returns the prompt unchanged, showing non-ASCII text and a literal ChatML
    // marker pass through the protocol both ways.
    EXPECT_EQ(backend.generate("echo ünïcödé\n<|im_start|>", {}), "echo ünïcödé\n<|im_start|>");
    // The same pid and a single load event show that later calls reuse the one running worker.
    EXPECT_EQ(pid_in(backend.generate("who", {})), pid);
    EXPECT_EQ(events("load").size(), 1U);
    EXPECT_EQ(backend.name(), "LlamaCppBackend");
}

// Checks the worker's /proc entries: only one inherited descriptor beyond 0 to 2, the chosen
// working directory, and a command line made of the host, port, model path, context 512 and the 7
// GPU layers, followed by "-".
TEST_F(LlamaCppBackendTest, WorkerGetsOnlyWhatItNeeds) {
    // A listening socket without close-on-exec, like a server socket someone forgot to mark.
    const UniqueFd leaky(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(leaky.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(leaky.get(), 1), 0);
    struct stat leaky_stat {};
    ASSERT_EQ(::fstat(leaky.get(), &leaky_stat), 0);
    // A socket's /proc fd link names its inode, so this string would appear in the worker's fd
    // list if the socket were inherited.
    const std::string leaky_link = "socket:[" + std::to_string(leaky_stat.st_ino) + "]";

    LlamaCppSettings with_root = settings();
    with_root.working_dir = dir_.path();
    with_root.gpu_layers = 7;
    const fs::path model = script(PID_RULE);
    LlamaCppBackend backend(model, with_root);
    const pid_t pid = pid_in(backend.generate("who", {}));
    const fs::path proc = "/proc/" + std::to_string(pid);

    std::vector<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator(proc / "fd")) {
        const std::string link = fs::read_symlink(entry.path()).string();
        EXPECT_NE(link, leaky_link) << "the worker holds the parent's listening socket";
        // Descriptors 0 to 2 are skipped. The one remaining must be a socket, the backend
        // connection.
        if (std::stoi(entry.path().filename()) > 2) descriptors.push_back(link);
    }
    ASSERT_EQ(descriptors.size(), 1U) << "only the connection beyond 0-2";
    EXPECT_TRUE(starts_with(descriptors[0], "socket:"));

    EXPECT_EQ(fs::read_symlink(proc / "cwd"), dir_.path());
    std::string cmdline = *read_file(proc / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_TRUE(std::regex_search(
        cmdline, std::regex("^\\S+ 127\\.0\\.0\\.1 [0-9]+ " + model.string() + " 512 7 - $")))
        << cmdline;
    // The key travels on standard input only.
    const std::regex key_like("[0-9a-f]{64}");
    EXPECT_FALSE(std::regex_search(cmdline, key_like));
    EXPECT_FALSE(std::regex_search(read_file(proc / "environ").value_or(""), key_like));
}

// One scripted way for startup to fail, with the load time-out that case needs and the message
// expected.
struct StartFault {
    const char* name;
    std::string script;
    double load_timeout_s;
    std::string expected;  // the whole message, or its beginning when it ends in ": "
};

// In every fault the first generate throws, the backend stays cold, no request reaches the worker,
// and the single worker that began is reaped. Only the oversize-frame message is checked by
// prefix.
TEST_F(LlamaCppBackendTest, FaultyStartsAreRefusedAndNothingIsGenerated) {
    const std::vector<StartFault> faults = {
        {"never ready", R"({"start": "no_ready"})", 1, "model worker timed out"},
        {"ready after the load time-out", R"({"start": "slow_ready", "delay_ms": 4000})", 1,
         "model worker timed out"},
        {"load error", R"({"start": "load_error", "error": "bad magic"})", 10,
         "model failed to load: bad magic"},
        {"wrong key", R"({"start": "wrong_key"})", 10,
         "could not start the model worker: the worker failed authentication"},
        {"stranger connects first", R"({"start": "stranger_first"})", 10,
         "could not start the model worker: the worker failed authentication"},
        {"oversize frame", R"({"start": "oversize_frame"})", 10, "model worker died: "},
        {"garbage frame", R"({"start": "garbage_frame"})", 10, "model failed to load: unknown"},
    };
    for (const StartFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // The log is cleared so this fault's events are counted alone, with exactly one "begin".
        fs::remove(log_);
        LlamaCppBackend backend(script(fault.script + "\n" + PID_RULE),
                                settings(fault.load_timeout_s));
        const std::string message = failure_of([&] { backend.generate("who", {}); });
        if (fault.expected.ends_with(": ")) {
            EXPECT_TRUE(starts_with(message, fault.expected)) << message;
        } else {
            EXPECT_EQ(message, fault.expected);
        }
        EXPECT_FALSE(backend.warm());
        EXPECT_TRUE(events("start").empty()) << "a request reached the worker";
        const auto begun = events("begin");
        ASSERT_EQ(begun.size(), 1U);
        EXPECT_TRUE(collected(begun[0].pid)) << "worker left running or unreaped";
    }
}

// A load failure keeps the backend available, since the file is present, and shows the error in
// the status until rebind points at another model.
TEST_F(LlamaCppBackendTest, LoadErrorIsShownUntilRebind) {
    const fs::path model = script(R"({"start": "load_error", "error": "tensor missing"})");
    LlamaCppBackend backend(model, settings());
    EXPECT_EQ(failure_of([&] { backend.generate("who", {}); }),
              "model failed to load: tensor missing");
    EXPECT_EQ(backend.status_hint(), "the local model failed to load: tensor missing");
    EXPECT_TRUE(backend.available());
    backend.rebind(script(PID_RULE, "fixed.gguf"));
    EXPECT_EQ(backend.status_hint(), "ready");
    EXPECT_GT(pid_in(backend.generate("who", {})), 0);
}

// The worker waits 1500 ms before it is ready. The status reads are made after its load has been
// logged but before generate has returned.
TEST_F(LlamaCppBackendTest, SlowLoadIsWaitedForWithoutHoldingUpStatusReads) {
    LlamaCppBackend backend(script(R"({"start": "slow_ready", "delay_ms": 1500})"
                                   "\n" +
                                   std::string(PID_RULE)),
                            settings());
    auto reply = std::async(std::launch::async, [&] { return backend.generate("who", {}); });
    ASSERT_TRUE(logged("load", 1));
    // Still loading: the reads answer at once instead of queueing behind the start.
    EXPECT_FALSE(backend.warm());
    EXPECT_EQ(backend.status_hint(), "ready");
    EXPECT_TRUE(backend.available());
    // wait_for(0s) returning timeout proves the generate was still in progress when the reads
    // answered.
    EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
    EXPECT_GT(pid_in(reply.get()), 0);
    EXPECT_TRUE(backend.warm());
}

struct GenerationFault {
    const char* name;
    const char* rule;
    double gen_timeout_s;
    std::vector<std::string> accepted;  // the message begins with one of these
};

// Each fault ends the worker during the "go" request. The next call must start a new process, and
// the old one must be reaped. "aborts" and "exits" accept either message, depending on which way
// the end is noticed.
TEST_F(LlamaCppBackendTest, FailedGenerationEndsTheWorkerAndTheNextCallStartsAnother) {
    // With a 30 s time-out, "crashed" or "died" can only come from noticing the exit itself.
    const std::vector<GenerationFault> faults = {
        {"hangs", R"({"match": "go", "action": "hang"})", 1, {"model worker timed out"}},
        {"aborts",
         R"({"match": "go", "delay_ms": 100, "action": "abort"})",
         30,
         {"model worker crashed (native abort)", "model worker died: "}},
        {"exits",
         R"({"match": "go", "delay_ms": 100, "action": "exit"})",
         30,
         {"model worker crashed (native abort)", "model worker died: "}},
        {"exits while its child holds the socket",
         R"({"match": "go", "action": "orphan"})",
         30,
         {"model worker crashed (native abort)"}},
    };
    for (const GenerationFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        LlamaCppBackend backend(script(std::string(fault.rule) + "\n" + PID_RULE),
                                settings(10, fault.gen_timeout_s));
        // The "who" call first starts the worker, so the fault happens in a running worker, not
        // during startup.
        const pid_t first = pid_in(backend.generate("who", {}));
        const std::string message = failure_of([&] { backend.generate("go", {}); });
        bool matched = false;
        for (const std::string& accepted : fault.accepted) {
            matched = matched || (accepted.ends_with(": ") ? starts_with(message, accepted)
                                                           : message == accepted);
        }
        EXPECT_TRUE(matched) << message;
        EXPECT_FALSE(backend.warm());
        const pid_t second = pid_in(backend.generate("who", {}));
        EXPECT_GT(second, 0);
        EXPECT_NE(second, first);
        EXPECT_TRUE(collected(first));
    }
}

// The second "start" event is the "go" request, so the kill lands while that generation is
// hanging.
TEST_F(LlamaCppBackendTest, WorkerKilledMidGenerationIsNoticed) {
    LlamaCppBackend backend(script(HANG_ON_GO), settings(10, 30));
    const pid_t first = pid_in(backend.generate("who", {}));
    auto stuck = std::async(std::launch::async,
                            [&] { return failure_of([&] { backend.generate("go", {}); }); });
    ASSERT_TRUE(logged("start", 2));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const std::string message = stuck.get();
    EXPECT_TRUE(message == "model worker crashed (native abort)" ||
                starts_with(message, "model worker died: "))
        << message;
    const pid_t second = pid_in(backend.generate("who", {}));
    EXPECT_NE(second, first);
    EXPECT_TRUE(collected(first));
}

// An error reply ends only that request. The same worker serves the next call with no new load,
// and an empty error text becomes "generation failed".
TEST_F(LlamaCppBackendTest, ErrorReplyKeepsTheWorker) {
    LlamaCppBackend backend(
        script(R"({"match": "full", "action": "error", "error": "context full"})"
               "\n"
               R"({"match": "blank", "action": "error", "error": ""})"
               "\n" +
               std::string(PID_RULE)),
        settings());
    const pid_t pid = pid_in(backend.generate("who", {}));
    EXPECT_EQ(failure_of([&] { backend.generate("full", {}); }), "context full");
    EXPECT_TRUE(backend.warm());
    EXPECT_EQ(failure_of([&] { backend.generate("blank", {}); }), "generation failed");
    EXPECT_TRUE(backend.warm());
    EXPECT_EQ(pid_in(backend.generate("who", {})), pid);
    EXPECT_EQ(events("load").size(), 1U);
}

// The prompt fills a whole frame, so with framing it cannot fit. It is rejected before sending,
// and the two "start" events are the two "who" calls.
TEST_F(LlamaCppBackendTest, PromptTooLargeForAFrameLeavesTheWorkerAlone) {
    LlamaCppBackend backend(script(PID_RULE), settings());
    const pid_t pid = pid_in(backend.generate("who", {}));
    const std::string huge(MAX_FRAME_BYTES, 'a');
    EXPECT_TRUE(
        starts_with(failure_of([&] { backend.generate(huge, {}); }), "model worker unavailable: "));
    EXPECT_TRUE(backend.warm());
    EXPECT_EQ(pid_in(backend.generate("who", {})), pid);
    EXPECT_EQ(events("start").size(), 2U);
}

// The 20 ms delay makes overlap likely if calls were not serialized. Strictly alternating start
// and end events, with non-decreasing times, show one request at a time.
TEST_F(LlamaCppBackendTest, ConcurrentCallersAreServedOneAtATime) {
    LlamaCppBackend backend(
        script(R"({"match": "", "delay_ms": 20, "reply": "{prompt} by {pid}"})"), settings());
    constexpr int CALLERS = 8;
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < CALLERS; ++i) {
        replies.push_back(std::async(std::launch::async, [&backend, i] {
            return backend.generate("caller " + std::to_string(i), {});
        }));
    }
    std::set<std::string> pids;
    for (int i = 0; i < CALLERS; ++i) {
        const std::string reply = replies[i].get();
        const std::string own = "caller " + std::to_string(i) + " by ";
        EXPECT_TRUE(starts_with(reply, own)) << reply;
        // The text after "by " is the pid, so one distinct value means a single worker served
        // every caller.
        pids.insert(reply.substr(own.size()));
    }
    EXPECT_EQ(pids.size(), 1U) << "one worker served everyone";

    std::vector<LogEvent> requests;
    for (const LogEvent& event : events()) {
        if (event.event == "start" || event.event == "end") requests.push_back(event);
    }
    ASSERT_EQ(requests.size(), 2U * CALLERS);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].event, i % 2 == 0 ? "start" : "end") << i;
        if (i > 0) {
            EXPECT_GE(requests[i].t, requests[i - 1].t) << i;
        }
    }
}

// The rebind is issued while the 700 ms request is running. A single "end" event at its return
// shows rebind waited for that request.
TEST_F(LlamaCppBackendTest, RebindWaitsForTheRunningGeneration) {
    LlamaCppBackend backend(script(R"({"match": "slow", "delay_ms": 700, "reply": "slow done"})"),
                            settings());
    auto slow = std::async(std::launch::async, [&] { return backend.generate("slow", {}); });
    ASSERT_TRUE(logged("start", 1));
    backend.rebind(script(R"({"match": "", "reply": "second model {pid}"})", "second.gguf"));
    // The request finished in the worker before the rebind ended that worker.
    EXPECT_EQ(events("end").size(), 1U);
    EXPECT_EQ(slow.get(), "slow done");
    EXPECT_TRUE(starts_with(backend.generate("who", {}), "second model "));
    EXPECT_EQ(events("load").size(), 2U);

    // Rebinding to no model returns the backend to the same state as constructing it without a
    // file.
    backend.rebind(std::nullopt);
    EXPECT_FALSE(backend.available());
    EXPECT_FALSE(backend.warm());
    EXPECT_TRUE(starts_with(backend.status_hint(), "no Hermes model file found"));
    EXPECT_TRUE(
        starts_with(failure_of([&] { backend.generate("who", {}); }), "no Hermes GGUF found"));
}

// The "go" request hangs until the worker dies. Reads made meanwhile must return at once, and
// finished still being false shows they did not wait for it.
TEST_F(LlamaCppBackendTest, StatusReadsNeverWaitBehindAGeneration) {
    LlamaCppBackend backend(script(HANG_ON_GO), settings(10, 30));
    const pid_t pid = pid_in(backend.generate("who", {}));
    std::atomic<bool> finished = false;
    auto stuck = std::async(std::launch::async, [&] {
        failure_of([&] { backend.generate("go", {}); });
        finished = true;
    });
    ASSERT_TRUE(logged("start", 2));
    EXPECT_TRUE(backend.warm());
    EXPECT_EQ(backend.status_hint(), "ready");
    EXPECT_TRUE(backend.available());
    // The hang only ends when the worker does: had a read waited for the generation, it would
    // still be waiting.
    EXPECT_FALSE(finished);
    ::kill(pid, SIGKILL);
    stuck.get();
    EXPECT_TRUE(finished);
}

// The worker ignores SIGTERM and hangs on "go", with a 1 s generation time-out. Right after the
// time-out the process still exists, and it must then be killed and reaped, with the next call
// using a new pid.
TEST_F(LlamaCppBackendTest, WorkerIgnoringTerminateIsKilledAndCollected) {
    // Stuck in a generation, the worker does not see its connection close either.
    LlamaCppBackend backend(script(R"({"ignore_sigterm": true})"
                                   "\n" +
                                   HANG_ON_GO),
                            settings(10, 1));
    const pid_t pid = pid_in(backend.generate("who", {}));
    EXPECT_EQ(failure_of([&] { backend.generate("go", {}); }), "model worker timed out");
    EXPECT_NE(process_state(pid), '\0') << "SIGTERM was not ignored; nothing here is tested";
    EXPECT_TRUE(collected(pid));
    EXPECT_NE(pid_in(backend.generate("who", {})), pid);
}

// A separate driver process owns the backend and reports its pid and the worker's. Then it either
// exits or is SIGKILLed while a request is in flight, and the worker must end in both cases.
TEST_F(LlamaCppBackendTest, NoWorkerOutlivesItsOwner) {
    const fs::path model = script(R"({"match": "hang", "action": "hang"})"
                                  "\n" +
                                  std::string(PID_RULE));
    for (const std::string mode : {"kill", "exit"}) {
        SCOPED_TRACE(mode);
        fs::remove(log_);
        testing::ChildProcess owner({BACKEND_DRIVER, model.string(), log_.string(), mode},
                                    {{"CALVADI_MODEL_WORKER", SCRIPTED_WORKER}});
        const auto line = owner.read_line(20s);
        ASSERT_TRUE(line) << owner.error_output();
        std::smatch found;
        ASSERT_TRUE(std::regex_search(*line, found, std::regex("driver=([0-9]+) pid=([0-9]+)")))
            << *line;
        const pid_t driver = std::stoi(found[1]);
        const pid_t worker = std::stoi(found[2]);
        // Waiting for "in flight" makes sure the kill or exit happens while the worker is busy
        // with the hanging request.
        ASSERT_TRUE(owner.wait_for_line("in flight", 20s));
        if (mode == "kill") {
            ASSERT_EQ(::kill(driver, SIGKILL), 0);
        }
        ASSERT_TRUE(owner.wait(10s));
        // Orphans are reparented; a zombie waiting for its new parent is as dead as gone.
        EXPECT_TRUE(eventually([worker] {
            // Once the owner is gone the worker is reparented, so a zombie waiting for its new
            // parent also counts as ended.
            const char state = process_state(worker);
            return state == '\0' || state == 'Z';
        })) << "worker "
            << worker << " outlived its owner";
    }
}

}  // namespace
}  // namespace calvadi::agent
