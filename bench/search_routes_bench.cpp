// Latency of the search and treatment routes over loopback HTTP, the way the page calls them:
// the whole server (guard, validation, sentence reading, located query, cost estimates, JSON)
// on one keep-alive connection, for the default corpus and the synthetic corpora.
//
//   build/bench_search_routes              # the default and the synthetic 220,940-record corpus
//   CALVADI_BENCH_RECORDS=220940,1000000 build/bench_search_routes   # synthetic sizes in turn
//   build/bench_search_routes DIR          # another corpus folder instead of the synthetic one
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "served_app.h"
#include "server/app.h"
#include "synthetic_corpus.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int WARMUP = 20;
constexpr int ROUNDS = 1000;
constexpr const char* TOKEN = "bench-token";

// What people type: plain needs, a sentence, a typed place, typed coordinates.
const std::vector<httplib::Params> SEARCHES = {
    {{"need", "stroke"}, {"kind", "hospital"}, {"location", "Fresno"}},
    {{"need", "how to stop severe bleeding"}},
    {{"need", "I got shot near Fresno"}},
    {{"need", "poison control"}, {"k", "5"}},
    {{"need", "chest pain"}, {"kind", "hospital"}, {"location", "36.74, -119.78"}},
    {{"need", "flood evacuation shelter"}, {"location", "Houston, TX"}},
};
const std::vector<httplib::Params> TREATMENTS = {
    {{"need", "severe bleeding"}},   {{"need", "burn"}, {"k", "3"}},
    {{"need", "heat stroke"}},       {{"need", "my kid swallowed bleach"}},
    {{"need", "how to file taxes"}},
};

struct Figures {
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

std::string describe(const httplib::Params& params) {
    std::string text;
    for (const auto& [name, value] : params) text += (text.empty() ? "" : " ") + name + "=" + value;
    return text;
}

// Each request in turn, ROUNDS times over; figures per request and for the mix.
void measure(int port, const std::string& path, const std::vector<httplib::Params>& requests) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    const httplib::Headers headers = {{"X-Calvadi-Token", TOKEN}};
    std::vector<std::vector<double>> ms(requests.size());
    for (int i = -WARMUP; i < ROUNDS; ++i) {
        const std::size_t which = static_cast<std::size_t>(i + WARMUP) % requests.size();
        const auto start = Clock::now();
        const auto response = client.Get(path, requests[which], headers);
        const double elapsed =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!response || response->status != 200) {
            std::fprintf(stderr, "%s failed\n", path.c_str());
            std::exit(1);
        }
        if (i >= 0) ms[which].push_back(elapsed);
    }
    std::vector<double> all;
    for (std::size_t r = 0; r < requests.size(); ++r) {
        const Figures f = figures(ms[r]);
        std::printf("  %-10s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  %s\n", path.c_str(),
                    f.p50_ms, f.p99_ms, f.max_ms, describe(requests[r]).c_str());
        all.insert(all.end(), ms[r].begin(), ms[r].end());
    }
    const Figures f = figures(all);
    std::printf("  %-10s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  ALL %zu requests\n",
                path.c_str(), f.p50_ms, f.p99_ms, f.max_ms, all.size());
}

void run(const char* label, const fs::path& corpus) {
    const fs::path user_dir = fs::temp_directory_path() / "calvadi-bench-search-routes";
    const calvadi::bench::ServedApp server(
        {{"CALVADI_DATA_DIR", user_dir.string()},
         {"CALVADI_EMERGENCY_DIR", corpus.string()},
         {"CALVADI_ODBL_DIR", (corpus.parent_path() / "odbl").string()}},
        TOKEN);
    const auto& index = server.app().emergency_index;
    std::printf("%s: %zu records\n", label, index ? index->size() : 0);
    std::fflush(stdout);
    measure(server.port(), "/search", SEARCHES);
    measure(server.port(), "/treatment", TREATMENTS);
    fs::remove_all(user_dir);
}

}  // namespace

int main(int argc, char** argv) {
    calvadi::set_log_level(calvadi::LogLevel::warning);
    run("default corpus", fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory");
    if (argc > 1) {
        run("corpus", fs::path(argv[1]));
        return 0;
    }
    for (const std::size_t records : calvadi::bench::synthetic_sizes()) {
        run("synthetic corpus", calvadi::bench::synthetic_corpus(records));
    }
    return 0;
}
