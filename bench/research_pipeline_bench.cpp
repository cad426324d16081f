// A whole research run (template plan, six searches on the pool, ranking, themed summary) against
// the research stand-in on loopback: with the NCBI spacing as shipped, reporting how far the run
// lies above the floor that spacing imposes on its PubMed requests, and with no spacing at all.
//
//   build/bench/bench_research_pipeline
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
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

}  // namespace

BENCHMARK_MAIN();
