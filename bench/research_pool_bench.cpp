// The research worker pool's own cost: a no-op job through the queues (enqueue to start, result
// to collector), batch throughput with 6 workers, the audit `emit` and the writer's sustained
// rate, and resident memory over 1,000 batches.
//
//   build/bench/bench_research_pool
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "research/worker_pool.h"

namespace {

using namespace calvadi;
using namespace calvadi::research;
namespace fs = std::filesystem;

const Handler NO_OP = [](const std::any& payload, const std::atomic<bool>&) -> std::any {
    return payload;
};

double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// One no-op job per batch: enqueue to the handler's start, and the handler's end to the batch
// handing back its result.
void BM_NoOpJobLatency(benchmark::State& state) {
    WorkerPool pool(std::make_shared<InProcessBroker>(), 6);
    std::vector<double> to_start, to_collector;
    double started = 0, ended = 0;
    const Handler timed = [&](const std::any& payload, const std::atomic<bool>&) -> std::any {
        started = now_ms();
        ended = now_ms();
        return payload;
    };
    for (auto _ : state) {
        const double enqueue = now_ms();
        BatchOutcome out = pool.run_batch("search", timed, {std::any(1)}, "bench");
        const double collected = now_ms();
        to_start.push_back((started - enqueue) * 1000.0);
        to_collector.push_back((collected - ended) * 1000.0);
        benchmark::DoNotOptimize(out);
    }
    state.counters["start_p50_us"] = percentile(to_start, 0.5);
    state.counters["start_p99_us"] = percentile(to_start, 0.99);
    state.counters["collect_p50_us"] = percentile(to_collector, 0.5);
    state.counters["collect_p99_us"] = percentile(to_collector, 0.99);
}
BENCHMARK(BM_NoOpJobLatency)->Iterations(20000);

// Batches of 1,000 no-op jobs on 6 workers: the pool's overhead per job at full load.
void BM_Throughput(benchmark::State& state) {
    WorkerPool pool(std::make_shared<InProcessBroker>(), 6);
    std::vector<std::any> payloads(1000, std::any(1));
    for (auto _ : state) {
        BatchOutcome out = pool.run_batch("search", NO_OP, payloads, "bench");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime();

json::Json audit_line(std::int64_t msg) {
    return json::Json{{"status", "ok"}, {"corr", "3f1c2a4e-9b7d-4e21-8a6f-0c5d2b1e7f90"},
                      {"msg", msg},     {"task", "search"},
                      {"attempt", 1},   {"ms", 12.3}};
}

// What a worker pays to audit one attempt.
void BM_AuditEmit(benchmark::State& state) {
    const fs::path path =
        fs::temp_directory_path() / ("pool_bench_emit_" + std::to_string(getpid()));
    {
        AuditSink sink(path);
        std::int64_t n = 0;
        for (auto _ : state) sink.emit(audit_line(++n));
        sink.close();
    }
    fs::remove(path);
}
BENCHMARK(BM_AuditEmit);

// Records from emit to disk, per second, for 200,000 records.
void BM_AuditWriterSustained(benchmark::State& state) {
    const fs::path path =
        fs::temp_directory_path() / ("pool_bench_writer_" + std::to_string(getpid()));
    for (auto _ : state) {
        AuditSink sink(path);
        for (std::int64_t n = 0; n < 200000; ++n) sink.emit(audit_line(n));
        sink.close();
    }
    state.SetItemsProcessed(state.iterations() * 200000);
    fs::remove(path);
}
BENCHMARK(BM_AuditWriterSustained)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Resident memory across 1,000 batches of 10 jobs, each with a dead letter and a retry.
void BM_ResidentGrowth(benchmark::State& state) {
    WorkerPool pool(std::make_shared<InProcessBroker>(), 6);
    const Handler flaky = [](const std::any& payload, const std::atomic<bool>&) -> std::any {
        if (std::any_cast<int>(payload) == 0) throw std::runtime_error("source down");
        return std::vector<std::string>(5, std::string(200, 'x'));
    };
    auto batch = [&](int n) {
        std::vector<std::any> payloads;
        for (int i = 0; i < 10; ++i) payloads.emplace_back(i);
        pool.run_batch("search", flaky, std::move(payloads), "run-" + std::to_string(n),
                       {.retries = 1, .backoff_s = 0});
    };
    for (int n = 0; n < 100; ++n) batch(n);  // warm the allocator and the queues
    double growth = 0;
    for (auto _ : state) {
        const double before = resident_mb();
        for (int n = 0; n < 1000; ++n) batch(n);
        growth = resident_mb() - before;
    }
    state.counters["rss_growth_mb"] = growth;
}
BENCHMARK(BM_ResidentGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
