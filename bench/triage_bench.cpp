// The life-safety triage on its question sets (tests/fixtures/retrieval): how many
// life-threatening questions it recognises with the right urgent guide first, and how often it
// fires on calm near-misses and off-topic questions, per half (even lines tune, odd lines
// check); then the cost of one assessment. The extra sets in tests/fixtures/triage are for
// tuning only, whole.
//
// Misses are listed for the tuning half only, so the check half stays unread while phrases are
// tuned; --show-check lists both.
//
//   build/bench_triage --benchmark_counters_tabular=true [--show-check]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "triage/life_safety.h"

namespace {

namespace fs = std::filesystem;
using calvadi::triage::LifeSafetyTriage;

bool show_check = false;

const fs::path FIXTURES = fs::path(CALVADI_SOURCE_DIR) / "tests" / "fixtures" / "retrieval";
const fs::path EXTRA = fs::path(CALVADI_SOURCE_DIR) / "tests" / "fixtures" / "triage";

struct Question {
    std::string text;
    std::string guide;  // empty for questions that must not fire
};

std::vector<Question> read_life_safety(const fs::path& file) {
    std::vector<Question> questions;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const auto q = calvadi::json::parse_lenient(line);
        questions.push_back({q["question"], q["doc_path"]});
    }
    return questions;
}

std::vector<Question> read_lines(const fs::path& file) {
    std::vector<Question> questions;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) questions.push_back({line, ""});
    }
    return questions;
}

std::string describe(const std::vector<calvadi::triage::Finding>& findings) {
    std::string text;
    for (const auto& f : findings) {
        text += f.situation->id + "[";
        for (const auto& sign : f.signs) text += sign + ";";
        text += "] ";
    }
    return text;
}

// Share of each half that the triage gets right, printing what it got wrong; a set used whole
// for tuning counts as its tuning half.
void report(const char* name, const std::vector<Question>& questions, benchmark::State& state,
            bool halves = true) {
    const auto& triage = LifeSafetyTriage::builtin();
    double right[2] = {0, 0}, count[2] = {0, 0};
    std::printf("\n%s: misses (half | question | what fired)\n", name);
    for (std::size_t i = 0; i < questions.size(); ++i) {
        const int half = halves ? static_cast<int>(i % 2) : 0;
        const Question& q = questions[i];
        const auto findings = triage.assess(q.text);
        const bool ok = q.guide.empty()
                            ? findings.empty()
                            : !findings.empty() && findings.front().situation->guide == q.guide;
        ++count[half];
        right[half] += ok;
        if (!ok && (half == 0 || show_check)) {
            std::printf("%-5s | %s | %s -> %s\n", half == 0 ? "tune" : "check", q.text.c_str(),
                        q.guide.c_str(), describe(findings).c_str());
        }
    }
    std::printf("%s right: tune %.0f/%.0f, check %.0f/%.0f\n", name, right[0], count[0], right[1],
                count[1]);
    std::fflush(stdout);
    state.counters[std::string(name) + "_tune"] = right[0] / count[0];
    if (halves) state.counters[std::string(name) + "_check"] = right[1] / count[1];
}

void BM_TriageQuality(benchmark::State& state) {
    for (auto _ : state) {
    }
    report("life_safety", read_life_safety(FIXTURES / "life_safety.jsonl"), state);
    report("calm", read_lines(FIXTURES / "calm.txt"), state);
    report("off_topic", read_lines(FIXTURES / "off_topic.txt"), state);
    report("extra", read_life_safety(EXTRA / "tune_extra.jsonl"), state, false);
    report("calm_extra", read_lines(EXTRA / "calm_extra.txt"), state, false);
    report("extra2", read_life_safety(EXTRA / "tune_extra2.jsonl"), state, false);
    report("calm_extra2", read_lines(EXTRA / "calm_extra2.txt"), state, false);
}
BENCHMARK(BM_TriageQuality)->Iterations(1);

// One assessment, over every question of the three sets in turn.
void BM_TriageAssess(benchmark::State& state) {
    std::vector<Question> questions = read_life_safety(FIXTURES / "life_safety.jsonl");
    for (const char* name : {"calm.txt", "off_topic.txt"}) {
        for (Question& q : read_lines(FIXTURES / name)) questions.push_back(std::move(q));
    }
    const auto& triage = LifeSafetyTriage::builtin();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(triage.assess(questions[i].text));
        i = (i + 1) % questions.size();
    }
}
BENCHMARK(BM_TriageAssess)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--show-check") == 0)
            show_check = true;
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
