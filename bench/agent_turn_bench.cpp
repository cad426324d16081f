// Agent turns with no model file over the default corpus: 60 mixed questions (treatment,
// facility with a place, general), each answered by the lookup fallback of its scaffold, with
// the trace off and on. Then the loop's own overhead: a two-step part (one tool call, then an
// answer) with a scripted model that replies at once.
//
//   bench_agent_turn --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/llama_cpp_backend.h"
#include "base/json_reader.h"
#include "bench_support.h"
#include "support/scripted_backend/scripted_backend.h"

namespace {

using namespace calvadi;
namespace fs = std::filesystem;

std::shared_ptr<const emergency::EmergencyIndex> default_index() {
    static const auto index = [] {
        emergency::IndexSources sources;
        sources.corpus_dir = fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory";
        sources.geo_dir = fs::path(CALVADI_SOURCE_DIR) / "emergency/geo";
        return std::make_shared<const emergency::EmergencyIndex>(sources);
    }();
    return index;
}

const std::vector<std::string>& questions() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        std::ifstream in(fs::path(CALVADI_SOURCE_DIR) /
                         "tests/fixtures/agent/turn_questions.jsonl");
        for (std::string line; std::getline(in, line);) {
            out.push_back(json::parse_lenient(line)["question"]);
        }
        return out;
    }();
    return all;
}

double elapsed_us(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - since)
        .count();
}

void BM_OfflineTurn(benchmark::State& state) {
    const bool traced = state.range(0) != 0;
    const fs::path scratch = bench::scratch_dir();
    agent::Tracer tracer(scratch / "trace.jsonl", traced);
    agent::LlamaCppBackend no_model(std::nullopt);
    const agent::ToolDispatcher tools(default_index());
    agent::Agent agent(no_model, tools, std::nullopt, false, {}, &tracer);
    std::vector<double> latencies;
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string& question = questions()[next++ % questions().size()];
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(agent.respond(question));
        latencies.push_back(elapsed_us(start));
    }
    bench::report_latencies(state, latencies);
    state.SetLabel(traced ? "trace on" : "trace off");
    fs::remove_all(scratch);
}
BENCHMARK(BM_OfflineTurn)->Arg(0)->Arg(1)->Iterations(1200)->Unit(benchmark::kMillisecond);

// The loop's overhead: decompose, route, two model steps, one tool call and review, the
// verifier, post rules and commit. The tool result is served from the conversation's working
// set after the first turn, so the figure is the loop, not the lookup.
void BM_TwoStepPartOverhead(benchmark::State& state) {
    testing::ScriptedBackend model;
    model.on([](const testing::ScriptedBackend::Prompt& p)
                 -> std::optional<testing::ScriptedBackend::Reply> {
        if (p.phase == "gather") {
            return testing::ScriptedBackend::Reply::say(
                R"(<tool_call>{"name": "treatment_lookup", "arguments": {"condition": "burn"}})");
        }
        return testing::ScriptedBackend::Reply::say(
            "Cool the burn under cool running water for twenty minutes and cover it loosely.");
    });
    agent::Tracer tracer({}, false);
    const agent::ToolDispatcher tools(default_index());
    agent::Agent agent(model, tools, std::nullopt, false, {}, &tracer);
    agent::SessionStore store;
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(agent.respond("how do I treat a burn", {}, store.get("bench")));
        latencies.push_back(elapsed_us(start));
    }
    bench::report_latencies(state, latencies);
}
BENCHMARK(BM_TwoStepPartOverhead)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
