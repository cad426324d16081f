// Phrase glossing and lexicon loading: a 20 KB guide glossed with the 20 seed pairs and with
// 5,000 pairs (in process and through POST /phrases/gloss on loopback), and the load of a
// 100,000-pair lexicon. Prints p50/p99 per figure.
#include <httplib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/text.h"
#include "bench_support.h"
#include "emergency/guidance_library.h"
#include "phrases/lexicon_writer.h"
#include "phrases/phrase_gloss.h"
#include "phrases/target_filling.h"
#include "served_app.h"

namespace {

namespace fs = std::filesystem;
namespace phrases = calvadi::phrases;
using calvadi::json::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t GUIDE_BYTES = 20 * 1024;
constexpr int ROUNDS = 300;
constexpr const char* TOKEN = "bench-token";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print(const char* name, const std::vector<double>& ms) {
    std::printf("%-46s p50 %8.3f ms  p99 %8.3f ms  (%zu runs)\n", name,
                calvadi::bench::percentile(ms, 0.50), calvadi::bench::percentile(ms, 0.99),
                ms.size());
}

// The guides' own sections, joined until the text is 20 KB.
std::string guide_text() {
    std::string text;
    for (const Json& section : calvadi::emergency::guidance_records(fs::path(CALVADI_SOURCE_DIR) /
                                                                    "data/emergency/docs")) {
        text += section.value("title", "") + "\n" + section.value("body", "") + "\n\n";
        if (text.size() >= GUIDE_BYTES) break;
    }
    return text.substr(0, GUIDE_BYTES);
}

// The seed pairs, then phrases of two to five words cut from the guide itself, so many of the
// extra pairs do match.
std::vector<phrases::PhrasePair> pairs_for_bench(const std::string& guide, std::size_t count) {
    std::vector<phrases::PhrasePair> pairs;
    for (const auto& [source, target] : phrases::japanese_seed()) {
        pairs.push_back(phrases::make_pair({{"phrase_id", "seed-" + std::to_string(pairs.size())},
                                            {"source_text", source},
                                            {"target_text", target},
                                            {"status", "reviewed"}}));
    }
    std::vector<std::string> words;
    for (const std::string_view word : calvadi::split(phrases::normalise_text(guide), " ")) {
        words.emplace_back(word);
    }
    std::mt19937 random(7);
    while (pairs.size() < count) {
        const std::size_t length = 2 + random() % 4;
        const std::size_t start = random() % (words.size() - length);
        std::string source;
        for (std::size_t i = 0; i < length; ++i) source += (i ? " " : "") + words[start + i];
        pairs.push_back(phrases::make_pair({{"phrase_id", "bench-" + std::to_string(pairs.size())},
                                            {"source_text", source},
                                            {"target_text", "訳" + std::to_string(pairs.size())},
                                            {"status", "reviewed"}}));
    }
    return pairs;
}

pellix::SignatureTable zero_rows(std::size_t count) {
    return pellix::SignatureTable(pellix::TableBytes(count * pellix::SIG_BYTES, 0));
}

fs::path write_bench_lexicon(const fs::path& folder,
                             const std::vector<phrases::PhrasePair>& pairs) {
    phrases::write_lexicon(folder, pairs, zero_rows(pairs.size()), std::nullopt, "bench");
    return folder;
}

void gloss_in_process(const char* name, const fs::path& folder, const std::string& guide) {
    const phrases::PhraseLexicon lexicon = phrases::PhraseLexicon::load(folder);
    const phrases::PhraseGloss glosser(lexicon);
    std::vector<double> ms;
    std::size_t applied = 0;
    for (int i = -10; i < ROUNDS; ++i) {
        const auto start = Clock::now();
        const phrases::GlossResult result = glosser.gloss(guide);
        if (i >= 0) ms.push_back(ms_since(start));
        applied = result.applied.size();
    }
    print(name, ms);
    std::printf("%-46s %zu pairs applied\n", "", applied);
}

void gloss_over_loopback(const fs::path& folder, const fs::path& data, const std::string& guide) {
    const calvadi::bench::ServedApp server(
        {{"CALVADI_DATA_DIR", data.string()},
         {"CALVADI_PHRASE_DIR", folder.string()},
         {"CALVADI_EMERGENCY_DIR", (data / "no-corpus").string()}},
        TOKEN);
    httplib::Client client("127.0.0.1", server.port());
    const std::string body = Json{{"text", guide}}.dump();
    std::vector<double> ms;
    for (int i = -10; i < ROUNDS; ++i) {
        const auto start = Clock::now();
        const auto result =
            client.Post("/phrases/gloss", {{"X-Calvadi-Token", TOKEN}}, body, "application/json");
        if (!result || result->status != 200) {
            std::fprintf(stderr, "gloss request failed\n");
            return;
        }
        if (i >= 0) ms.push_back(ms_since(start));
    }
    print("POST /phrases/gloss, 20 KB, 5,000 pairs", ms);
}

// This thread's processor time, which other work on a busy machine does not inflate.
double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void load_large(const fs::path& folder, const std::string& guide) {
    write_bench_lexicon(folder, pairs_for_bench(guide, 100000));
    std::vector<double> ms;
    std::vector<double> cpu_ms;
    for (int i = 0; i < 10; ++i) {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_ms();
        const phrases::PhraseLexicon lexicon = phrases::PhraseLexicon::load(folder);
        ms.push_back(ms_since(start));
        cpu_ms.push_back(thread_cpu_ms() - cpu_start);
        if (lexicon.pairs().size() != 100000) std::fprintf(stderr, "load failed\n");
    }
    print("load 100,000 pairs (wall)", ms);
    print("load 100,000 pairs (processor time)", cpu_ms);
}

}  // namespace

int main() {
    const fs::path scratch = calvadi::bench::scratch_dir();
    const std::string guide = guide_text();
    std::printf("guide: %zu bytes\n", guide.size());
    const fs::path seed = write_bench_lexicon(scratch / "seed", pairs_for_bench(guide, 20));
    const fs::path large = write_bench_lexicon(scratch / "large", pairs_for_bench(guide, 5000));
    gloss_in_process("gloss 20 KB, 20 pairs", seed, guide);
    gloss_in_process("gloss 20 KB, 5,000 pairs", large, guide);
    gloss_over_loopback(large, scratch / "data", guide);
    load_large(scratch / "huge", guide);
    fs::remove_all(scratch);
    return 0;
}
