// Query latency of the emergency index over the synthetic corpora with the built-in encoder: a
// routed need without a place, a need with a typed place name (text filter), typed coordinates
// (nearest records with the need re-rank, and far from every record); and the counting-pass
// ranking against std::stable_sort on the same distances.
//
//   build/bench_search [corpus folder]    # default: the synthetic corpus (built when missing)
//   CALVADI_BENCH_RECORDS=220940,1000000 build/bench_search   # synthetic sizes in turn
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "base/log.h"
#include "emergency/emergency_index.h"
#include "emergency/ranking.h"
#include "synthetic_corpus.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using calvadi::emergency::EmergencyIndex;

constexpr int ROUNDS = 200;

struct Figures {
    double p50_ms;
    double p99_ms;
};

Figures time_runs(const std::function<void(int)>& run) {
    std::vector<double> ms;
    for (int i = 0; i < ROUNDS; ++i) {
        const auto start = Clock::now();
        run(i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

void report(const char* name, const Figures& f, const std::size_t& results) {
    std::printf("%-44s p50 %7.3f ms   p99 %7.3f ms   (%zu results)\n", name, f.p50_ms, f.p99_ms,
                results);
}

void run(const fs::path& corpus) {
    calvadi::emergency::IndexSources sources;
    sources.corpus_dir = corpus;
    sources.geo_dir = fs::path(CALVADI_SOURCE_DIR) / "emergency/geo";
    const EmergencyIndex index(sources);
    std::printf("%zu records, encoder %s\n", index.size(), index.encoder().backend().c_str());
    const auto first = Clock::now();
    index.caches();
    std::printf("first-search caches: %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - first).count());

    const std::vector<std::string> needs = {
        "nearest hospital for chest pain", "how to stop severe bleeding",
        "emergency vet for my dog", "flood evacuation shelter near me", "crisis hotline"};
    for (const std::string& need : needs) {
        const auto answer = index.query_ex(need);
        std::printf("  %-36s %zu results  %s\n", need.c_str(), answer.results.size(),
                    answer.report.dump().c_str());
    }
    std::size_t n = 0;
    report("routed need, no place",
           time_runs([&](int i) { n = index.query(needs[i % needs.size()]).size(); }), n);
    report("routed need, typed place (text filter)", time_runs([&](int i) {
               n = index.query(needs[i % needs.size()], std::nullopt, "Lyon, France").size();
           }),
           n);
    report("routed need, place the corpus does not know", time_runs([&](int i) {
               n = index.query(needs[i % needs.size()], std::nullopt, "Fresno").size();
           }),
           n);
    report("hospital need, gazetteer town (coordinates)",
           time_runs([&](int) { n = index.query("stroke", "hospital", "Fresno, CA").size(); }), n);
    report("hospital need, typed place (text filter)",
           time_runs([&](int) { n = index.query("stroke", "hospital", "Pune India").size(); }), n);
    report("hospital need, typed coordinates (re-rank)",
           time_runs([&](int) { n = index.query("stroke", "hospital", "39.80, -89.64").size(); }),
           n);
    report("hospital need, typed coordinates far away",
           time_runs([&](int) { n = index.query("stroke", "hospital", "-40.0, -30.0").size(); }),
           n);
    report("nearest hospitals, far from every record", time_runs([&](int i) {
               n = index.nearest_coords(-40.0 + i % 7, -30.0 - i % 5, 6, "hospital").size();
           }),
           n);

    // The ranking step alone: counting pass against the comparison sort it replaces.
    const auto tiers = index.caches()->tiers;
    const auto query = pellix::quantize(*index.encoder().encode("stroke"));
    const auto distances = pellix::hamming_batch(index.index(), query);
    const Figures counting =
        time_runs([&](int) { n = calvadi::emergency::ranked_order(tiers, distances).size(); });
    const Figures stable = time_runs([&](int) {
        std::vector<std::uint32_t> order(distances.size());
        std::iota(order.begin(), order.end(), 0U);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return tiers[a] * calvadi::emergency::TIER_STRIDE + distances[a] <
                   tiers[b] * calvadi::emergency::TIER_STRIDE + distances[b];
        });
        n = order.size();
    });
    report("ranking: counting pass", counting, n);
    report("ranking: std::stable_sort", stable, n);
    std::printf("counting pass / stable_sort (p50): %.3f\n", counting.p50_ms / stable.p50_ms);
}

}  // namespace

int main(int argc, char** argv) {
    calvadi::set_log_level(calvadi::LogLevel::warning);
    if (argc > 1) {
        run(fs::path(argv[1]));
        return 0;
    }
    for (const std::size_t records : calvadi::bench::synthetic_sizes()) {
        run(calvadi::bench::synthetic_corpus(records));
    }
    return 0;
}
