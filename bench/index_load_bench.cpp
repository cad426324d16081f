// Start-up cost of the emergency corpus: wall time and peak resident memory of loading a corpus
// folder (with its facility container beside it), and the time the first search spends building
// the per-record caches (the spatial index among them, also built apart to time it and size it).
// Each load runs in a fresh child process so its peak memory is its own.
//
//   build/bench_index_load                 # the default corpus and the synthetic 220k corpus
//   CALVADI_BENCH_RECORDS=220940,1000000 build/bench_index_load   # synthetic sizes in turn
//   build/bench_index_load DIR...          # other corpus folders
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "emergency/emergency_index.h"
#include "emergency/spatial_index.h"
#include "synthetic_corpus.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using calvadi::emergency::EmergencyIndex;
using calvadi::emergency::IndexSources;
using calvadi::encoder::TextEncoder;

constexpr int RUNS = 5;

// VmHWM (peak resident set) or VmRSS of this process, in MB.
double status_mb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
    }
    return 0;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One load in this (child) process; prints one line of figures.
void load_once(const fs::path& corpus) {
    const double base_mb = status_mb("VmRSS");
    IndexSources sources;
    sources.corpus_dir = corpus;
    sources.geo_dir = fs::path(CALVADI_SOURCE_DIR) / "emergency/geo";
    const auto encoder = std::make_shared<const TextEncoder>(std::nullopt);
    const auto start = Clock::now();
    const EmergencyIndex index(sources, encoder);
    const double load_ms = ms_since(start);
    const auto cache_start = Clock::now();
    const auto caches = index.caches();
    const double cache_ms = ms_since(cache_start);
    const double peak_mb = status_mb("VmHWM");
    const auto spatial_start = Clock::now();
    const auto spatial = calvadi::emergency::SpatialIndex::build(index.records());
    const double spatial_ms = ms_since(spatial_start);
    std::printf(
        "  records %zu  load %.0f ms  first-search caches %.1f ms  peak RSS %.0f MB "
        "(%.0f MB before the load)  unverified=%d degraded=%d encoder_mismatch=%d\n"
        "    of the caches, the spatial index: build %.1f ms, %.1f MB\n",
        index.size(), load_ms, cache_ms, peak_mb, base_mb, index.corpus_unverified(),
        index.containers_degraded(), index.corpus_encoder_mismatch(), spatial_ms,
        static_cast<double>(spatial.memory_bytes()) / (1024 * 1024));
    std::fflush(stdout);
}

void measure(const fs::path& corpus) {
    std::printf("%s\n", corpus.c_str());
    std::fflush(stdout);
    for (int run = 0; run < RUNS; ++run) {
        const pid_t child = ::fork();
        if (child == 0) {
            load_once(corpus);
            std::_Exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    calvadi::set_log_level(calvadi::LogLevel::warning);
    std::vector<fs::path> corpora;
    for (int i = 1; i < argc; ++i) corpora.emplace_back(argv[i]);
    if (corpora.empty()) {
        corpora.push_back(fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory");
        for (const std::size_t records : calvadi::bench::synthetic_sizes()) {
            corpora.push_back(calvadi::bench::synthetic_corpus(records));
        }
    }
    for (const fs::path& corpus : corpora) measure(corpus);
    return 0;
}
