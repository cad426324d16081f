// The alert routes over loopback HTTP, on the default corpus, with the receivers on the signed
// alert service stand-in (plain http, allowed as in a source run):
//   /alerts/active with 200 alerts in force;
//   /alerts/playbook for those alerts, in turn;
//   /health after start with 12 persisted regions whose alert host accepts connections and never
//     answers: resuming them must not hold the server back.
// Goals: /alerts/active p99 <= 3 ms, /alerts/playbook p99 <= 10 ms, /health within 300 ms.
//
//   build/bench_alert_routes
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "bench_support.h"
#include "served_app.h"
#include "server/app.h"
#include "support/range_server/silent_listener.h"
#include "support/signed_alert_service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

constexpr const char* TOKEN = "bench-token";
constexpr int ALERTS = 200;
constexpr int WARMUP = 20;
constexpr int REQUESTS = 2000;
constexpr int RESUMED_REGIONS = 12;

double since_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Session {
  public:
    explicit Session(int port) : client_("127.0.0.1", port) {
        client_.set_keep_alive(true);
        client_.set_tcp_nodelay(true);
    }
    double get(const std::string& path) {
        const auto start = Clock::now();
        return finish(start, client_.Get(path, headers_), path);
    }
    double post(const std::string& path, const json& body) {
        const auto start = Clock::now();
        return finish(start, client_.Post(path, headers_, body.dump(), "application/json"), path);
    }
    json last_json() const { return json::parse(last_body_); }

  private:
    // Exits on any failure, since the figures would be wrong.
    double finish(Clock::time_point start, const httplib::Result& response,
                  const std::string& path) {
        const double ms = since_ms(start);
        if (!response || response->status != 200) {
            std::fprintf(stderr, "%s failed\n", path.c_str());
            std::exit(1);
        }
        last_body_ = response->body;
        return ms;
    }

    httplib::Client client_;
    const httplib::Headers headers_{{"X-Calvadi-Token", TOKEN}};
    std::string last_body_;
};

void print(const char* what, const std::vector<double>& ms) {
    std::printf("  %-40s p50 %8.3f ms  p99 %8.3f ms  (%zu requests)\n", what,
                calvadi::bench::percentile(ms, 0.50), calvadi::bench::percentile(ms, 0.99),
                ms.size());
    std::fflush(stdout);
}

std::map<std::string, std::string> alert_settings(const fs::path& data, const std::string& base) {
    return {{"CALVADI_DATA_DIR", data.string()},
            {"CALVADI_EMERGENCY_DIR",
             (fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory").string()},
            {"CALVADI_ALERT_BASE", base},
            {"CALVADI_ALERT_ALLOW_HTTP", "1"},
            {"CALVADI_ALERT_TRANSPORT", "sse"}};
}

void routes_with_alerts_in_force(const fs::path& data) {
    calvadi::testing::SignedAlertService service;
    auto settings = alert_settings(data, service.base_url());
    settings.emplace("CALVADI_ALERT_PUBKEY", service.root_public_hex());
    const calvadi::bench::ServedApp server(settings, TOKEN);
    Session session(server.port());
    session.post("/alerts/watch", {{"region", "US"}});
    if (!session.last_json()["ok"].get<bool>()) {
        std::fprintf(stderr, "watch refused: %s\n", session.last_json().dump().c_str());
        std::exit(1);
    }
    // A new stream carries only what is published after it opened.
    while (service.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < ALERTS; ++i) service.publish("US");
    std::vector<std::string> ids;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (ids.size() < ALERTS) {
        if (Clock::now() > give_up) {
            std::fprintf(stderr, "only %zu alerts arrived\n", ids.size());
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        session.get("/alerts/active");
        ids.clear();
        const json active = session.last_json();
        for (const json& alert : active["events"]) ids.push_back(alert["id"]);
    }

    std::vector<double> ms;
    for (int i = -WARMUP; i < REQUESTS; ++i) {
        const double took = session.get("/alerts/active");
        if (i >= 0) ms.push_back(took);
    }
    print("/alerts/active, 200 in force", ms);

    ms.clear();
    for (int i = -WARMUP; i < REQUESTS; ++i) {
        const double took = session.post(
            "/alerts/playbook", {{"id", ids[static_cast<std::size_t>(i + WARMUP) % ids.size()]},
                                 {"location", "35.4,-97.5"}});
        if (session.last_json().contains("error")) {
            std::fprintf(stderr, "playbook: %s\n", session.last_json().dump().c_str());
            std::exit(1);
        }
        if (i >= 0) ms.push_back(took);
    }
    print("/alerts/playbook, 200 in force", ms);
}

// Timed from before the application is made, as the program starts it: made, bound, its regions
// resumed, then served. No corpus here, so the figure is the server's own start.
void health_after_start_with_silent_host(const fs::path& data) {
    calvadi::testing::SilentListener silent;
    json regions = json::array();
    for (int i = 0; i < RESUMED_REGIONS; ++i) regions.push_back("US-R" + std::to_string(i));
    fs::create_directories(data);
    calvadi::write_file_atomic(data / "settings.json", json{{"alert_regions", regions}}.dump());
    auto settings = alert_settings(data, silent.url());
    settings["CALVADI_EMERGENCY_DIR"] = (data / "no-corpus").string();

    const auto start = Clock::now();
    auto app = calvadi::server::create_app(
        calvadi::config::load_config(calvadi::config::Environment(settings),
                                     calvadi::config::Location{CALVADI_SOURCE_DIR, false}),
        TOKEN);
    const int port = app->http.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::exit(1);
    const auto resuming = Clock::now();
    calvadi::server::resume_alert_subscriptions(*app);
    const double resume_ms = since_ms(resuming);
    std::thread serving([&app] { app->http.listen_after_bind(); });
    httplib::Client client("127.0.0.1", port);
    while (!client.Get("/health", {{"X-Calvadi-Token", TOKEN}})) {
    }
    const double health_ms = since_ms(start);
    const std::size_t watched = app->alert_runtime().snapshot()["regions_watched"];
    app->http.stop();
    serving.join();
    std::printf("  %-40s %8.1f ms from start (resuming %zu regions: %.2f ms)\n",
                "/health, 12 regions, silent alert host", health_ms, watched, resume_ms);
}

}  // namespace

int main() {
    calvadi::set_log_level(calvadi::LogLevel::error);
    const fs::path scratch = calvadi::bench::scratch_dir();
    std::printf("alert routes over loopback, default corpus\n");
    routes_with_alerts_in_force(scratch / "alerts");
    health_after_start_with_silent_host(scratch / "resume");
    return 0;
}
