// Name packs: open time (map plus digest check) and resident memory for each pack, then lookup
// throughput over the phrases a recogniser tries while scanning worried messages.
//
//   build/bench/bench_deid_pack
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "research/name_pack.h"

namespace {

namespace fs = std::filesystem;
using calvadi::research::fold_phrase;
using calvadi::research::NamePack;
using Clock = std::chrono::steady_clock;

constexpr int OPEN_RUNS = 9;
constexpr int SCAN_ROUNDS = 2000;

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

// Every phrase of one to three words of the messages, as a longest-match scan asks for them.
std::vector<std::string> scan_phrases() {
    const char* messages[] = {
        "My mom Maria Gonzalez, 72, lives in San Antonio and has a bad rash after a tick bite",
        "Jean-Pierre Dubois from Montréal took his daughter to the ER with West Nile virus",
        "we are Muslim and my husband Tariq has Parkinson's disease, is fasting safe",
        "John Smith in New York City had COVID-19 twice, now chest pain and shortness of breath",
        "my neighbour Mrs Burns burned her hand on the stove, what cream for burns",
    };
    std::vector<std::string> phrases;
    for (const char* message : messages) {
        std::vector<std::string> words;
        const std::string folded = fold_phrase(message);
        for (std::size_t start = 0; start < folded.size();) {
            const std::size_t end = std::min(folded.find(' ', start), folded.size());
            words.push_back(folded.substr(start, end - start));
            start = end + 1;
        }
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::string phrase;
            for (std::size_t n = 0; n < 3 && i + n < words.size(); ++n) {
                phrase += (n == 0 ? "" : " ") + words[i + n];
                phrases.push_back(phrase);
            }
        }
    }
    return phrases;
}

void measure(const fs::path& folder) {
    std::vector<double> open_ms;
    double resident_mb = 0;
    for (int run = 0; run < OPEN_RUNS; ++run) {
        const double before = status_mb("VmRSS");
        const auto start = Clock::now();
        const NamePack pack = NamePack::open(folder);
        open_ms.push_back(ms_since(start));
        resident_mb = status_mb("VmRSS") - before;
    }
    std::sort(open_ms.begin(), open_ms.end());

    const NamePack pack = NamePack::open(folder);
    const std::vector<std::string> phrases = scan_phrases();
    std::size_t hits = 0;
    const auto start = Clock::now();
    for (int round = 0; round < SCAN_ROUNDS; ++round) {
        for (const std::string& phrase : phrases) hits += pack.categories(phrase) != 0;
    }
    const double seconds = ms_since(start) / 1000;
    const double lookups = static_cast<double>(phrases.size()) * SCAN_ROUNDS;
    std::printf("%-7s entries %7llu  table %5.1f MB  open median %5.1f ms (min %.1f, max %.1f)  "
                "resident +%.1f MB  lookups %.2f M/s (%zu hits per round)\n",
                pack.manifest().name.c_str(),
                static_cast<unsigned long long>(pack.manifest().entries),
                static_cast<double>(pack.manifest().table_bytes) / 1e6, open_ms[OPEN_RUNS / 2],
                open_ms.front(), open_ms.back(), resident_mb, lookups / seconds / 1e6,
                hits / SCAN_ROUNDS);
}

}  // namespace

int main() {
    for (const char* name : {"large", "medium", "small"}) {
        try {
            measure(fs::path(CALVADI_SOURCE_DIR) / "data" / "deid" / name);
        } catch (const std::exception& e) {
            std::printf("%s: %s\n", name, e.what());
        }
    }
    std::printf("peak RSS %.1f MB\n", status_mb("VmHWM"));
    return 0;
}
