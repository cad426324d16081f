// A whole research run (template plan, six searches on the pool, ranking, themed summary) against
// the research stand-in on loopback: with the NCBI spacing as shipped, reporting how far the run
// lies above the floor that spacing imposes on its PubMed requests, and with no spacing at all.
// Then 1,000 runs on one orchestrator: resident memory before and after, and the topics its
// broker still holds; the program exits non-zero when a batch's result topic is left behind.
//
//   build/bench/bench_research_pipeline
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "research/orchestrator.h"
#include "support/research_api_service.h"
#include "support/research_client_options.h"

namespace {

using namespace calvadi;
using namespace calvadi::research;
using Clock = std::chrono::steady_clock;

// Argument: the NCBI spacing in milliseconds (350 as shipped, or 0).
void BM_ResearchRun(benchmark::State& state) {
    const double spacing_s = static_cast<double>(state.range(0)) / 1000;
    testing::ResearchApiService service;
    auto deid = std::make_shared<Deidentifier>(DeidOptions{.ner_enabled = false, .model = "", .packs_dir = {}});
    auto client = std::make_shared<ResearchClient>(
        testing::research_client_options(service, 8, spacing_s),
        deid);
    ResearchOrchestrator orchestrator(nullptr, client, deid);

    std::vector<double> wall_ms;
    std::vector<double> above_floor_ms;
    std::size_t requests = 0, ncbi = 0, europepmc = 0, trials = 0;
    for (auto _ : state) {
        service.clear_log();
        // Let the NCBI spacing of the run before lapse, so each run starts from a rested client.
        std::this_thread::sleep_for(std::chrono::duration<double>(spacing_s + 0.05));

        const auto start = Clock::now();
        Json result = orchestrator.run("asthma");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        benchmark::DoNotOptimize(result);
        state.SetIterationTime(ms / 1000);

        const std::size_t n_ncbi = service.requests_to("/entrez/eutils").size();
        // The first NCBI request leaves at once; each later one waits its turn.
        const double floor_ms = n_ncbi > 1 ? static_cast<double>(n_ncbi - 1) * spacing_s * 1000 : 0;
        wall_ms.push_back(ms);
        above_floor_ms.push_back(ms - floor_ms);
        requests = service.requests().size();
        ncbi = n_ncbi;
        europepmc = service.requests_to("/europepmc").size();
        trials = service.requests_to("/api/v2/studies").size();
    }
    orchestrator.close();
    state.counters["wall_p50_ms"] = bench::percentile(wall_ms, 0.5);
    state.counters["wall_max_ms"] = bench::percentile(wall_ms, 1.0);
    state.counters["above_floor_p50_ms"] = bench::percentile(above_floor_ms, 0.5);
    state.counters["above_floor_max_ms"] = bench::percentile(above_floor_ms, 1.0);
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["ncbi"] = static_cast<double>(ncbi);
    state.counters["europepmc"] = static_cast<double>(europepmc);
    state.counters["trials"] = static_cast<double>(trials);
}
BENCHMARK(BM_ResearchRun)
    ->Arg(350)
    ->Arg(0)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Resident memory of this process, in KiB.
double resident_kib() {
    std::ifstream statm("/proc/self/statm");
    double total_pages = 0, resident_pages = 0;
    statm >> total_pages >> resident_pages;
    return resident_pages * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024;
}

bool batch_topic_left = false;
bool dead_letters_off_bound = false;

// One orchestrator, no NCBI spacing, one run per iteration; resident memory is taken after the
// warm-up runs (connection pool, allocator arenas, the pool's own topics) and after the last.
void BM_ManyRunsLeaveNothingBehind(benchmark::State& state) {
    constexpr int WARM_UP_RUNS = 20;
    testing::ResearchApiService service;
    auto deid = std::make_shared<Deidentifier>(DeidOptions{.ner_enabled = false, .model = "", .packs_dir = {}});
    auto client = std::make_shared<ResearchClient>(testing::research_client_options(service, 8), deid);
    // The trials source always fails, so every run also leaves one dead letter and the
    // dead-letter store reaches its bound; its retry goes at once to keep runs short.
    service.set_fault("/api/v2/studies", testing::ResearchFault::status_500);
    ResearchOrchestrator orchestrator(nullptr, client, deid, OrchestratorOptions{.backoff_s = 0});
    for (int i = 0; i < WARM_UP_RUNS; ++i) orchestrator.run("asthma");

    service.clear_log();
    const double before_kib = resident_kib();
    std::vector<double> wall_ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        Json result = orchestrator.run("asthma");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        benchmark::DoNotOptimize(result);
        state.SetIterationTime(ms / 1000);
        wall_ms.push_back(ms);
        // The stand-in keeps every request; its log is not the orchestrator's to answer for.
        service.clear_log();
    }
    const double after_kib = resident_kib();

    std::string topics;
    for (const std::string& topic : orchestrator.broker().topics()) {
        topics += ' ' + topic;
        if (topic != WorkerPool::WORK_TOPIC && topic != WorkerPool::DEAD_LETTER_TOPIC) {
            batch_topic_left = true;
        }
    }
    // 1,020 runs left a dead letter each; the store keeps exactly the newest it is bound to.
    const std::size_t dead_letters =
        orchestrator.broker().depth(WorkerPool::DEAD_LETTER_TOPIC);
    dead_letters_off_bound = dead_letters != WorkerPool::DEAD_LETTERS_KEPT;
    orchestrator.close();
    std::printf("after %zu runs: resident %.0f KiB -> %.0f KiB (%+.0f KiB), dead letters kept "
                "%zu, topics:%s\n",
                wall_ms.size(), before_kib, after_kib, after_kib - before_kib, dead_letters,
                topics.c_str());
    if (batch_topic_left) state.SkipWithError("a batch's result topic was left behind");
    if (dead_letters_off_bound) state.SkipWithError("the dead-letter store is not at its bound");
    state.counters["wall_p50_ms"] = bench::percentile(wall_ms, 0.5);
    state.counters["wall_p99_ms"] = bench::percentile(wall_ms, 0.99);
    state.counters["resident_before_kib"] = before_kib;
    state.counters["resident_growth_kib"] = after_kib - before_kib;
}
BENCHMARK(BM_ManyRunsLeaveNothingBehind)
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return batch_topic_left || dead_letters_off_bound ? 1 : 0;
}
