// Small helpers the latency benchmarks share: percentiles, per-thread latency counters and a
// scratch folder.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace calvadi::bench {

// The value at fraction `p` (0 to 1) of the sorted values; `values` must not be empty.
inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// p50 and p99 of latencies in microseconds, averaged over the benchmark's threads.
inline void report_latencies(benchmark::State& state, const std::vector<double>& latencies_us) {
    if (latencies_us.empty()) return;
    state.counters["p50_us"] =
        benchmark::Counter(percentile(latencies_us, 0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] =
        benchmark::Counter(percentile(latencies_us, 0.99), benchmark::Counter::kAvgThreads);
}

// A fresh folder under the system's temporary folder.
inline std::filesystem::path scratch_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "calvadi-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

}  // namespace calvadi::bench
