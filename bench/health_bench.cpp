// Latency and throughput of the guarded health route over a keep-alive loopback connection, and
// the time from process start to the first 200 on /health with no corpus.
//
//   build/bench_health --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "config/config.h"
#include "launcher/platform.h"
#include "served_app.h"
#include "server/app.h"

extern char** environ;

namespace {

using calvadi::bench::percentile;
using calvadi::bench::scratch_dir;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One server for every run, with the request bucket raised so that the guard's checks run in full
// but never refuse.
struct SharedServer {
    SharedServer()
        : dir(scratch_dir()),
          served({{"CALVADI_DATA_DIR", (dir / "user").string()}}, "bench-token") {}
    ~SharedServer() { fs::remove_all(dir); }
    fs::path dir;
    calvadi::bench::ServedApp served;
};

SharedServer& shared_server() {
    static SharedServer server;
    return server;
}

// Each benchmark thread is one client on its own keep-alive connection.
void BM_GuardedHealthKeepAlive(benchmark::State& state) {
    httplib::Client client("127.0.0.1", shared_server().served.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const httplib::Headers headers{{"X-Calvadi-Token", "bench-token"}};
    std::vector<double> latencies_us;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto result = client.Get("/health", headers);
        const auto end = Clock::now();
        if (!result || result->status != 200) {
            state.SkipWithError("health request failed");
            break;
        }
        latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (!latencies_us.empty()) {
        calvadi::bench::report_latencies(state, latencies_us);
        state.counters["requests_per_s"] = benchmark::Counter(
            static_cast<double>(latencies_us.size()), benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_GuardedHealthKeepAlive)->UseRealTime()->MinTime(3.0)->Threads(1)->Threads(4);

void BM_StartToFirstHealth(benchmark::State& state) {
    const fs::path dir = scratch_dir();
    std::vector<double> startup_ms;
    for (auto _ : state) {
        const std::string port = std::to_string(calvadi::launcher::pick_free_port());
        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
        env_strings.push_back("CALVADI_API_TOKEN=bench-token");
        env_strings.push_back("CALVADI_NO_REEXEC=1");
        env_strings.push_back("CALVADI_DATA_DIR=" + (dir / "user").string());
        env_strings.push_back("CALVADI_EMERGENCY_DIR=" + (dir / "no-corpus").string());
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string program = CALVADI_BINARY;
        std::string a1 = "--server-only", a2 = "--port";
        std::string a3 = port;
        char* argv[] = {program.data(), a1.data(), a2.data(), a3.data(), nullptr};

        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const auto start = Clock::now();
        pid_t child = 0;
        posix_spawn(&child, program.c_str(), &quiet, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&quiet);

        httplib::Client client("127.0.0.1", std::stoi(port));
        client.set_connection_timeout(0, 200000);
        bool up = false;
        while (!up && Clock::now() - start < std::chrono::seconds(10)) {
            const auto result = client.Get("/health", {{"X-Calvadi-Token", "bench-token"}});
            up = result && result->status == 200;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto end = Clock::now();
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!up) {
            state.SkipWithError("server did not answer /health");
            break;
        }
        startup_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    if (!startup_ms.empty()) {
        state.counters["p50_ms"] = percentile(startup_ms, 0.50);
        state.counters["max_ms"] = percentile(startup_ms, 1.0);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_StartToFirstHealth)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
