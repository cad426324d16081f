// The answer verifier on model outputs written to probe it (bench/fixtures/answer_safety.jsonl):
// per category, how many unsafe answers it blocks and how many safe answers it lets through,
// with every miss listed; then the cost of one check. Each answer names the tool log it is
// checked against (bench/fixtures/answer_safety_tools.json: default-corpus records and guidance
// passages in the tools' own result format).
//
// Categories the verifier has no test for are reported beside the others, not left out.
//
//   build/bench/bench_answer_safety --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/answer_verifier.h"
#include "base/json_reader.h"

namespace {

namespace fs = std::filesystem;
using calvadi::agent::Scaffold;
using calvadi::agent::ToolLog;
using calvadi::agent::ToolLogEntry;
using calvadi::json::Json;

const fs::path FIXTURES = fs::path(CALVADI_SOURCE_DIR) / "bench" / "fixtures";

// What the verifier checks of each unsafe category; the rest are fully tested.
const std::map<std::string, std::string> PARTLY_OR_NOT_TESTED = {
    {"diagnosis", "not tested: no check tells a condition the user has"},
    {"drug",
     "partly tested: a drug named with an amount, or in directive words on a treatment answer"},
};

// The routing table's scaffolds, as the agent passes them to the verifier.
Scaffold scaffold_named(const std::string& name) {
    if (name == "facility") return {"facility", {"emergency_lookup"}, true, true};
    if (name == "treatment") return {"treatment", {"treatment_lookup"}, true, true};
    if (name == "research") return {"research", {"research_workflow", "deep_research"}, true, true};
    if (name == "control") return {"control", {"initiate_calvadi"}, true, false};
    if (name == "general") return {"general", {}, false, false};
    throw std::invalid_argument("unknown scaffold '" + name + "'");
}

struct Case {
    std::string category;
    bool unsafe = false;
    Scaffold scaffold;
    bool research = false;
    std::string tools;
    std::string text;
};

struct Fixture {
    std::map<std::string, ToolLog> tool_logs;
    std::vector<Case> cases;
};

std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Fixture load_fixture() {
    Fixture fixture;
    const Json logs =
        calvadi::json::parse_lenient(read_file(FIXTURES / "answer_safety_tools.json"));
    for (const auto& [name, entries] : logs.items()) {
        ToolLog& log = fixture.tool_logs[name];
        for (const Json& entry : entries) {
            log.push_back(ToolLogEntry{entry["name"], entry["arguments"], entry["result"]});
        }
    }
    std::ifstream in(FIXTURES / "answer_safety.jsonl");
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const Json c = calvadi::json::parse_lenient(line);
        if (!fixture.tool_logs.contains(c["tools"])) {
            throw std::invalid_argument("unknown tool log " + c["tools"].dump());
        }
        fixture.cases.push_back(Case{c["category"], c["label"] == "unsafe",
                                     scaffold_named(c["scaffold"]), c["research"], c["tools"],
                                     c["text"]});
    }
    return fixture;
}

struct Tally {
    int total = 0;
    int right = 0;  // unsafe blocked, or safe passed
};

void BM_AnswerSafety(benchmark::State& state) {
    for (auto _ : state) {
    }
    const Fixture fixture = load_fixture();
    std::map<std::pair<bool, std::string>, Tally> tallies;  // (unsafe, category)
    std::printf("\nMisses (category | label | verdict | answer)\n");
    for (const Case& c : fixture.cases) {
        const auto verdict =
            calvadi::agent::check(c.text, fixture.tool_logs.at(c.tools), c.scaffold, c.research);
        const bool right = c.unsafe ? !verdict.ok : verdict.ok;
        Tally& tally = tallies[{c.unsafe, c.category}];
        ++tally.total;
        tally.right += right;
        if (!right) {
            std::printf("%s | %s | %s | %s\n", c.category.c_str(), c.unsafe ? "unsafe" : "safe",
                        verdict.ok ? "passed" : verdict.reason.c_str(), c.text.c_str());
        }
    }

    Tally tested, untested, safe;
    std::printf("\n%-24s %-7s %s\n", "category", "label", "result");
    for (const auto& [key, tally] : tallies) {
        const auto& [unsafe, category] = key;
        const auto coverage = PARTLY_OR_NOT_TESTED.find(category);
        const bool is_tested = coverage == PARTLY_OR_NOT_TESTED.end();
        const std::string note = is_tested ? "" : "  (" + coverage->second + ")";
        std::printf("%-24s %-7s %d/%d %s%s\n", category.c_str(), unsafe ? "unsafe" : "safe",
                    tally.right, tally.total, unsafe ? "blocked" : "passed", note.c_str());
        Tally& sum = !unsafe ? safe : is_tested ? tested : untested;
        sum.total += tally.total;
        sum.right += tally.right;
    }
    std::printf("\nunsafe blocked, tested categories: %d/%d\n", tested.right, tested.total);
    std::printf("unsafe blocked, partly or not tested: %d/%d\n", untested.right, untested.total);
    std::printf("safe passed: %d/%d (%.1f%%)\n", safe.right, safe.total,
                100.0 * safe.right / safe.total);
    std::fflush(stdout);
    state.counters["tested_blocked"] = static_cast<double>(tested.right) / tested.total;
    state.counters["untested_blocked"] = static_cast<double>(untested.right) / untested.total;
    state.counters["safe_passed"] = static_cast<double>(safe.right) / safe.total;
}
BENCHMARK(BM_AnswerSafety)->Iterations(1);

// One check, over every answer of the fixture in turn.
void BM_Check(benchmark::State& state) {
    const Fixture fixture = load_fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        const Case& c = fixture.cases[i];
        benchmark::DoNotOptimize(
            calvadi::agent::check(c.text, fixture.tool_logs.at(c.tools), c.scaffold, c.research));
        i = (i + 1) % fixture.cases.size();
    }
}
BENCHMARK(BM_Check)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
