// Figures for the out-of-process model worker, on the tiny test model:
//
// - start to "ready": a worker process started, authenticated and loaded, as the backend does it;
// - per-`generate` cost through LlamaCppBackend beside the same greedy request run by llama.cpp
//   in this process (same model, prompt, threads), for 1 and 32 tokens; the difference is what
//   the process split costs, and a round trip to a worker with no model shows that cost alone;
// - crash detection: how long `generate` takes to fail once the worker is gone mid-generation,
//   when the end of stream tells (SIGKILL) and when only the process check can (the worker's
//   child keeps the socket open). Both use the scripted worker, whose "hang" and "orphan" rules
//   put a generation in flight on demand.
//
//   build/bench_model_worker --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/llama_cpp_backend.h"
#include "agent/worker_launcher.h"
#include "agent/worker_protocol.h"
#include "base/files.h"
#include "bench_support.h"
#include "tools/model_worker/llama_engine.h"

namespace {

namespace fs = std::filesystem;
namespace agent = calvadi::agent;
using calvadi::bench::percentile;
using Clock = std::chrono::steady_clock;

const fs::path TINY_MODEL = fs::path(TINY_GGUF_DIR) / "tiny-llama.gguf";
constexpr int CONTEXT = 512;
constexpr int THREADS = 2;

const std::string PROMPT =
    "<|im_start|>system\nYou are a calm emergency concierge.<|im_end|>\n"
    "<|im_start|>user\nhow do I cool a burn?<|im_end|>\n<|im_start|>assistant\n";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report_ms(benchmark::State& state, const std::vector<double>& values_ms) {
    if (values_ms.empty()) return;
    state.counters["p50_ms"] = percentile(values_ms, 0.50);
    state.counters["p99_ms"] = percentile(values_ms, 0.99);
    state.counters["max_ms"] = percentile(values_ms, 1.0);
}

agent::LlamaCppSettings tiny_settings(int threads) {
    agent::LlamaCppSettings settings;
    settings.context = CONTEXT;
    settings.gpu_layers = 0;
    settings.threads = threads;
    settings.accept_timeout_s = 10;
    settings.load_timeout_s = 10;
    settings.gen_timeout_s = 30;
    return settings;
}

// The worker as the backend starts it: listener, process, handshake, then its first message.
void BM_WorkerStartToReady(benchmark::State& state) {
    ::setenv("CALVADI_MODEL_WORKER", MODEL_WORKER, 1);
    agent::WorkerLauncher launcher;
    std::vector<double> ready_ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        const agent::Key key = agent::random_key();
        std::uint16_t port = 0;
        const calvadi::UniqueFd listener(agent::listen_loopback(port));
        const pid_t pid = launcher.launch({MODEL_WORKER,
                                           {"127.0.0.1", std::to_string(port), TINY_MODEL.string(),
                                            std::to_string(CONTEXT), "-", "-"},
                                           {},
                                           agent::key_to_hex(key) + "\n"});
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        const calvadi::UniqueFd connection(agent::accept_connection(listener.get(), deadline));
        agent::authenticate_worker(connection.get(), key, deadline);
        const nlohmann::json first = agent::read_message(connection.get(), deadline);
        const double elapsed = ms_since(start);
        launcher.terminate(pid);
        if (agent::text_field(first, "type") != "ready") {
            state.SkipWithError("the worker did not load the tiny model");
            break;
        }
        ready_ms.push_back(elapsed);
    }
    report_ms(state, ready_ms);
}
BENCHMARK(BM_WorkerStartToReady)->UseRealTime()->Iterations(30)->Unit(benchmark::kMillisecond);

struct InProcess {
    explicit InProcess(int threads) {
        agent::WorkerArgs args;
        args.model = TINY_MODEL;
        args.context = CONTEXT;
        args.gpu_layers = 0;
        args.threads = threads;
        load_error = engine.load(args);
    }
    agent::LlamaEngine engine;
    std::optional<std::string> load_error;
};

// The model worker this process started, found through /proc; -1 when there is none.
pid_t running_worker() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) != fs::canonical(MODEL_WORKER)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == ::getpid()) return std::stoi(name);
    }
    return -1;
}

// CPU time a process has used, in microseconds.
double cpu_us(pid_t pid) {
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    if (pid != ::getpid() && ::clock_getcpuclockid(pid, &clock) != 0) return 0;
    timespec used{};
    ::clock_gettime(clock, &used);
    return static_cast<double>(used.tv_sec) * 1e6 + static_cast<double>(used.tv_nsec) / 1e3;
}

// The same greedy request, alternately in this process and through the worker, so both halves
// see the same load on the machine. Reports the p50 of each and the difference, and the CPU time
// each side spends per call: equal CPU with a wall-clock gap means the worker waited for a core.
// Arguments: tokens, llama.cpp threads (one thread shows the split's cost without the thread
// pool's hand-offs, which a busy machine makes slow for both halves).
void BM_GenerateOverhead(benchmark::State& state) {
    const int tokens = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    ::setenv("CALVADI_MODEL_WORKER", MODEL_WORKER, 1);
    InProcess local(threads);
    if (local.load_error) {
        state.SkipWithError(local.load_error->c_str());
        return;
    }
    agent::LlamaCppBackend backend(TINY_MODEL, tiny_settings(threads));
    const std::string expected = local.engine.generate({PROMPT, {}, tokens, 0.0});
    if (backend.generate(PROMPT, {}, tokens, 0.0) != expected) {  // also starts the worker
        state.SkipWithError("the worker and llama.cpp in-process disagree");
        return;
    }
    const pid_t worker = running_worker();
    std::vector<double> local_us;
    std::vector<double> worker_us;
    double local_cpu_us = 0;
    double worker_cpu_us = 0;
    for (auto _ : state) {
        double cpu_start = cpu_us(::getpid());
        auto start = Clock::now();
        benchmark::DoNotOptimize(local.engine.generate({PROMPT, {}, tokens, 0.0}));
        local_us.push_back(ms_since(start) * 1000);
        local_cpu_us += cpu_us(::getpid()) - cpu_start;
        cpu_start = cpu_us(worker);
        start = Clock::now();
        benchmark::DoNotOptimize(backend.generate(PROMPT, {}, tokens, 0.0));
        worker_us.push_back(ms_since(start) * 1000);
        worker_cpu_us += cpu_us(worker) - cpu_start;
    }
    const auto calls = static_cast<double>(local_us.size());
    state.counters["in_process_cpu_us"] = local_cpu_us / calls;
    state.counters["worker_cpu_us"] = worker_cpu_us / calls;
    const double local_p50 = percentile(local_us, 0.50);
    const double worker_p50 = percentile(worker_us, 0.50);
    state.counters["in_process_p50_us"] = local_p50;
    state.counters["worker_p50_us"] = worker_p50;
    state.counters["overhead_p50_us"] = worker_p50 - local_p50;
}
BENCHMARK(BM_GenerateOverhead)
    ->ArgsProduct({{1, 32}, {1, THREADS}})
    ->ArgNames({"tokens", "threads"})
    ->UseRealTime()
    ->Iterations(200);

// One request and reply through the backend to a scripted worker that answers at once: the
// process split's own cost, with no model behind it.
void BM_RoundTripWithoutModel(benchmark::State& state) {
    ::setenv("CALVADI_MODEL_WORKER", SCRIPTED_WORKER, 1);
    const fs::path dir = calvadi::bench::scratch_dir();
    std::ofstream(dir / "echo.gguf") << R"({"match": "", "reply": "ok"})"
                                     << "\n";
    {
        agent::LlamaCppBackend backend(dir / "echo.gguf", tiny_settings(THREADS));
        backend.generate(PROMPT, {});  // starts the worker
        std::vector<double> round_trip_us;
        for (auto _ : state) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(backend.generate(PROMPT, {}));
            round_trip_us.push_back(ms_since(start) * 1000);
        }
        calvadi::bench::report_latencies(state, round_trip_us);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_RoundTripWithoutModel)->UseRealTime()->Iterations(1000);

// A scripted worker for the crash runs: "who" answers with the worker's pid, "hang" never
// answers, "orphan" exits after `ORPHAN_DELAY` while a child keeps the connection open.
constexpr int ORPHAN_DELAY_MS = 50;

struct CrashScript {
    CrashScript() : dir(calvadi::bench::scratch_dir()) {
        log = dir / "requests.log";
        script = dir / "crash.gguf";
        std::ofstream out(script);
        out << R"({"log": ")" << log.string() << "\"}\n"
            << R"({"match": "who", "reply": "{pid}"})"
            << "\n"
            << R"({"match": "hang", "action": "hang"})"
            << "\n"
            << R"({"match": "orphan", "action": "orphan", "delay_ms": )" << ORPHAN_DELAY_MS
            << "}\n";
    }
    ~CrashScript() { fs::remove_all(dir); }

    // When the workers began their `count`-th generation, once they have.
    std::optional<Clock::time_point> start_time(int count) const {
        std::ifstream in(log);
        std::string line;
        int seen = 0;
        while (std::getline(in, line)) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_discarded() || event.value("event", "") != "start") continue;
            // The worker logs CLOCK_MONOTONIC, which is steady_clock's clock here.
            if (++seen == count) return Clock::time_point(std::chrono::nanoseconds(event["t"]));
        }
        return std::nullopt;
    }

    fs::path dir;
    fs::path log;
    fs::path script;
};

// Waits until the workers have begun `count` generations; nothing after 10 s.
std::optional<Clock::time_point> wait_for_start(const CrashScript& script, int count) {
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < give_up) {
        if (auto started = script.start_time(count)) return started;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
}

// socket_kept false: SIGKILL, and the end of stream arrives at once. True: the worker exits
// while its child holds the socket, so only the liveness check between waits can tell; timed
// from the exit the script schedules.
void crash_detection(benchmark::State& state, bool socket_kept) {
    ::setenv("CALVADI_MODEL_WORKER", SCRIPTED_WORKER, 1);
    CrashScript script;
    agent::LlamaCppBackend backend(script.script, tiny_settings(THREADS));
    std::vector<double> detect_ms;
    int generations = 0;
    for (auto _ : state) {
        const pid_t pid = std::stoi(backend.generate("who", {}));
        ++generations;
        auto failed = std::async(std::launch::async, [&backend, socket_kept] {
            try {
                backend.generate(socket_kept ? "orphan" : "hang", {});
            } catch (const std::exception&) {
                return Clock::now();
            }
            return Clock::time_point{};
        });
        const auto started = wait_for_start(script, ++generations);
        if (!started) {
            state.SkipWithError("the generation never reached the worker");
            break;
        }
        Clock::time_point gone = *started + std::chrono::milliseconds(ORPHAN_DELAY_MS);
        if (!socket_kept) {
            gone = Clock::now();
            ::kill(pid, SIGKILL);
        }
        const Clock::time_point noticed = failed.get();
        if (noticed == Clock::time_point{}) {
            state.SkipWithError("generate did not fail");
            break;
        }
        detect_ms.push_back(std::chrono::duration<double, std::milli>(noticed - gone).count());
    }
    report_ms(state, detect_ms);
}

void BM_CrashDetectedAfterSigkill(benchmark::State& state) { crash_detection(state, false); }
BENCHMARK(BM_CrashDetectedAfterSigkill)
    ->UseRealTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

void BM_CrashDetectedWithSocketKeptOpen(benchmark::State& state) { crash_detection(state, true); }
BENCHMARK(BM_CrashDetectedWithSocketKeptOpen)
    ->UseRealTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
