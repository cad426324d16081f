// The research client: parsing a Europe PMC page of 25 core records into papers, and a whole
// fan-out search against the research stand-in on loopback, with the NCBI spacing as shipped
// (0.35 s) and with no spacing, to show what the spacing costs a search.
//
//   build/bench/bench_research_client
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "research/adapters.h"
#include "research/research_client.h"
#include "support/research_api_service.h"
#include "support/research_client_options.h"

namespace {

using namespace calvadi;
using namespace calvadi::research;

std::string europepmc_page() {
    std::ifstream file(std::string(CALVADI_SOURCE_DIR) +
                       "/tests/fixtures/research-api/europepmc/pyeuropepmc_search_cancer_core.json");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void BM_EuropePmcPageParse(benchmark::State& state) {
    http::Response page;
    page.status = 200;
    page.body = europepmc_page();
    const Fetch fetch = [&](const std::string&) { return page; };
    for (auto _ : state) {
        SourceResult found = europepmc_search(fetch, "https://example.invalid", "cancer", 25);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * 25);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.body.size()));
}
BENCHMARK(BM_EuropePmcPageParse)->Unit(benchmark::kMicrosecond);

// Argument: the NCBI spacing in milliseconds.
void BM_SearchAgainstStandIn(benchmark::State& state) {
    testing::ResearchApiService service;
    ResearchClient client(testing::research_client_options(
                              service, 8, static_cast<double>(state.range(0)) / 1000),
                          std::make_shared<Deidentifier>(DeidOptions{.ner_enabled = false}));
    for (auto _ : state) {
        Json found = client.search("asthma inhaled corticosteroids");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_SearchAgainstStandIn)
    ->Arg(350)
    ->Arg(0)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
