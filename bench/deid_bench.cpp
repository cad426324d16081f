// The scrub and keyword reducer on worried messages of about 100 and 1,000 characters: first
// load of the recogniser, then the latency of `_sanitize_query` (median, p99, max). Goal: p99
// at most 1 ms.
//
//   build/bench/bench_deid
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "research/deid.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RUNS = 2000;

// Sentences of the kind people type, cycled until the message reaches `length` characters.
std::string message_of(std::size_t length, std::size_t offset) {
    static const std::vector<std::string> sentences = {
        "my dad Robert Kowalski is 69 and his legs swell up every night, we live in Toledo. ",
        "call me at (614) 555-0131 or mgarcia77@example.com if you need more. ",
        "she had COVID-19 last tuesday at 5 and now type 2 diabetes numbers are high. ",
        "MRN A7730914, lives at 301 Chestnut St Apt 4, Savannah, GA 31405. ",
        "is Lyme disease from a tick bite near Old Lyme dangerous for a 7 year old? ",
        "my neighbour Rebecca Stone has kidney stones and can't stop vomiting. ",
    };
    std::string text;
    for (std::size_t i = offset; text.size() < length; ++i) text += sentences[i % sentences.size()];
    text.resize(length);
    return text;
}

void measure(calvadi::research::Deidentifier& deid, std::size_t length) {
    std::vector<double> ms;
    for (int run = 0; run < RUNS; ++run) {
        const std::string text = message_of(length, static_cast<std::size_t>(run));
        const auto start = Clock::now();
        const std::string query = deid._sanitize_query(text);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (query.size() > text.size()) std::abort();
    }
    std::sort(ms.begin(), ms.end());
    std::printf(
        "_sanitize_query, %4zu characters: median %.3f ms, p99 %.3f ms, max %.3f ms (%d runs)\n",
        length, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), RUNS);
}

}  // namespace

int main() {
    calvadi::research::Deidentifier deid(
        {.ner_enabled = true,
         .packs_dir = std::filesystem::path(CALVADI_SOURCE_DIR) / "data" / "deid"});
    const auto start = Clock::now();
    if (!deid.available()) {
        std::fprintf(stderr, "no name pack under data/deid: build the deid_packs target first\n");
        return 1;
    }
    std::printf("recogniser load: %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    measure(deid, 100);
    measure(deid, 1000);
}
