// The research routes over loopback HTTP, the way the page calls them, against the research
// stand-in with every throttle at zero: `/research` (one fan-out search) and `/research/deep` (the
// whole workflow: template plan, searches on the pool, ranking, summary, facility stage) p50 and
// p99; then what research saved on adds to start-up, measured to the first `/health` answer.
//
//   build/bench/bench_research_routes
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "config/config.h"
#include "server/app.h"
#include "support/research_api_service.h"

namespace {

namespace fs = std::filesystem;
using namespace calvadi;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN = "bench-token";
constexpr int QUICK_ROUNDS = 300;
constexpr int DEEP_ROUNDS = 60;
constexpr int STARTS = 7;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::map<std::string, std::string> settings(const testing::ResearchApiService& service,
                                            const fs::path& user_dir) {
    return {{"CALVADI_DATA_DIR", user_dir.string()},
            {"CALVADI_EMERGENCY_DIR", std::string(CALVADI_SOURCE_DIR) + "/data/emergency/memory"},
            {"CALVADI_RATE_BURST", "1000000000"},
            {"CALVADI_RATE_PER_SEC", "1000000000"},
            {"CALVADI_PUBMED_BASE", service.pubmed_base()},
            {"CALVADI_EUROPEPMC_BASE", service.europepmc_base()},
            {"CALVADI_CTGOV_BASE", service.ctgov_base()},
            {"CALVADI_GDELT_BASE", service.gdelt_base()},
            {"CALVADI_GDELT_INTERVAL", "0"}};
}

std::unique_ptr<server::App> make_app(const testing::ResearchApiService& service,
                                      const fs::path& user_dir) {
    return server::create_app(config::load_config(config::Environment(settings(service, user_dir)),
                                                  config::Location{CALVADI_SOURCE_DIR, false}),
                              TOKEN);
}

// The app served on a free loopback port until the object goes.
struct Served {
    explicit Served(server::App& served) : app(served) {
        port = app.http.bind_to_any_port("127.0.0.1");
        if (port <= 0) std::exit(1);
        thread = std::thread([this] { app.http.listen_after_bind(); });
        while (!app.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Served() {
        app.http.stop();
        thread.join();
    }
    server::App& app;
    int port = 0;
    std::thread thread;
};

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("  %-16s p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  (%zu requests)\n", what,
                ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), ms.size());
}

std::vector<double> measure(int port, const std::string& path, const httplib::Params& params,
                            int rounds) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_read_timeout(std::chrono::seconds(120));
    const httplib::Headers headers = {{"X-Calvadi-Token", TOKEN}};
    std::vector<double> ms;
    for (int i = -2; i < rounds; ++i) {
        const auto start = Clock::now();
        const auto response = client.Get(path, params, headers);
        const double elapsed = ms_since(start);
        if (!response || response->status != 200 ||
            !nlohmann::json::parse(response->body).value("enabled", false)) {
            std::fprintf(stderr, "%s failed: %s\n", path.c_str(),
                         response ? response->body.c_str() : "no answer");
            std::exit(1);
        }
        if (i >= 0) ms.push_back(elapsed);
    }
    return ms;
}

void routes(const testing::ResearchApiService& service, const fs::path& user_dir) {
    auto app = make_app(service, user_dir);
    app->research_options.client.ncbi_interval_s = 0;
    app->research_options.orchestrator.backoff_s = 0;
    Served served(*app);
    httplib::Client client("127.0.0.1", served.port);
    const auto on = client.Post("/settings", {{"X-Calvadi-Token", TOKEN}}, R"({"research": true})",
                                "application/json");
    if (!on || !nlohmann::json::parse(on->body).value("research", false)) {
        std::fprintf(stderr, "research could not be switched on: %s\n",
                     on ? on->body.c_str() : "no answer");
        std::exit(1);
    }
    std::printf("research routes, stand-in on loopback, no throttles:\n");
    report("/research", measure(served.port, "/research",
                                {{"condition", "asthma"}, {"intervention", "montelukast"}},
                                QUICK_ROUNDS));
    report("/research/deep",
           measure(served.port, "/research/deep", {{"condition", "asthma"}}, DEEP_ROUNDS));
}

// Median time from nothing to the first /health answer.
double start_to_health(const testing::ResearchApiService& service, const fs::path& user_dir) {
    std::vector<double> ms;
    for (int i = 0; i < STARTS; ++i) {
        const auto start = Clock::now();
        auto app = make_app(service, user_dir);
        Served served(*app);
        httplib::Client client("127.0.0.1", served.port);
        const auto health = client.Get("/health", {{"X-Calvadi-Token", TOKEN}});
        if (!health || health->status != 200) std::exit(1);
        ms.push_back(ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main() {
    set_log_level(LogLevel::warning);
    testing::ResearchApiService service;
    const fs::path user_dir = fs::temp_directory_path() / "calvadi-bench-research-routes";
    fs::remove_all(user_dir);
    fs::create_directories(user_dir);

    routes(service, user_dir);

    write_file_atomic(user_dir / "settings.json", R"({"research": false})");
    const double off_ms = start_to_health(service, user_dir);
    write_file_atomic(user_dir / "settings.json", R"({"research": true})");
    const double on_ms = start_to_health(service, user_dir);
    std::printf("start-up to /health (median of %d): research saved off %.1f ms, on %.1f ms, "
                "added %.1f ms (goal <= 50 ms)\n",
                STARTS, off_ms, on_ms, on_ms - off_ms);
    fs::remove_all(user_dir);
    return 0;
}
