// The chat and model routes over loopback HTTP, on the default corpus:
//   /agent with no model installed (every turn answered from the offline tools), over the agent
//     benchmark's questions;
//   /agent/status while a model download runs (the page polls it every 500 ms);
//   /search idle, and while a scripted model spends 3 seconds on each generation of a turn.
// The scripted worker and the model-hub stand-in come from the test build.
//
//   build/bench_agent_routes
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "bench_support.h"
#include "served_app.h"
#include "support/range_server/range_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

constexpr const char* TOKEN = "bench-token";
constexpr int WARMUP = 10;
constexpr int AGENT_ROUNDS = 5;       // over all the questions
constexpr int STATUS_REQUESTS = 500;  // during the download
constexpr double GENERATION_S = 3.0;  // each scripted model call

const std::vector<std::string> SEARCHES = {
    "/search?need=stroke&kind=hospital&location=Duluth%2C%20MN",
    "/search?need=how%20to%20stop%20severe%20bleeding",
    "/search?need=poison%20control&k=5",
    "/treatment?need=burn&k=3",
};

struct Figures {
    double p50_ms;
    double p99_ms;
    std::size_t count;
};

Figures figures(const std::vector<double>& ms) {
    return {calvadi::bench::percentile(ms, 0.50), calvadi::bench::percentile(ms, 0.99), ms.size()};
}

void print(const char* what, const Figures& f) {
    std::printf("  %-42s p50 %8.3f ms  p99 %8.3f ms  (%zu requests)\n", what, f.p50_ms, f.p99_ms,
                f.count);
    std::fflush(stdout);
}

class Session {
  public:
    explicit Session(int port) : client_("127.0.0.1", port) {
        client_.set_keep_alive(true);
        client_.set_tcp_nodelay(true);  // as browsers do: a POST body is not held back
        client_.set_read_timeout(std::chrono::seconds(120));
    }

    // Milliseconds the request took; exits on any failure, since the figures would be wrong.
    double get(const std::string& path) {
        const auto start = Clock::now();
        return finish(start, client_.Get(path, headers_), path);
    }
    double post(const std::string& path, const json& body) {
        const auto start = Clock::now();
        return finish(start, client_.Post(path, headers_, body.dump(), "application/json"), path);
    }
    double del(const std::string& path) {
        const auto start = Clock::now();
        return finish(start, client_.Delete(path, headers_), path);
    }
    json last_json() const { return json::parse(last_body_); }

  private:
    double finish(Clock::time_point start, const httplib::Result& response,
                  const std::string& path) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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

std::vector<std::string> questions() {
    std::vector<std::string> out;
    std::ifstream in(fs::path(CALVADI_SOURCE_DIR) / "tests/fixtures/agent/turn_questions.jsonl");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(json::parse(line)["question"]);
    }
    return out;
}

std::map<std::string, std::string> settings(const fs::path& data) {
    return {{"CALVADI_DATA_DIR", data.string()},
            {"CALVADI_EMERGENCY_DIR",
             (fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory").string()}};
}

void agent_without_model(const fs::path& data) {
    const calvadi::bench::ServedApp server(settings(data), TOKEN);
    Session session(server.port());
    const auto asked = questions();
    for (int i = 0; i < WARMUP; ++i) session.post("/agent", {{"message", asked[i % asked.size()]}});
    std::vector<double> ms;
    for (int round = 0; round < AGENT_ROUNDS; ++round) {
        for (const std::string& question : asked) {
            ms.push_back(session.post("/agent", {{"message", question}}));
        }
    }
    print("/agent, no model", figures(ms));
}

void status_during_download(const fs::path& data) {
    // Long enough to outlast the polling below.
    calvadi::testing::RangeServer hub(
        {.content = calvadi::testing::patterned_bytes(20'000'000), .bytes_per_second = 2'000'000});
    auto with_hub = settings(data);
    with_hub.emplace("CALVADI_HERMES_URL", hub.file_url());
    const calvadi::bench::ServedApp server(with_hub, TOKEN);
    Session session(server.port());
    session.post("/agent/install", json::object());
    std::vector<double> ms;
    std::string state;
    for (int i = -WARMUP; i < STATUS_REQUESTS; ++i) {
        const double elapsed = session.get("/agent/status");
        state = session.last_json()["download"]["state"];
        if (i >= 0 && state == "downloading") ms.push_back(elapsed);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    print("/agent/status during a download", figures(ms));
    session.del("/agent/install");
}

// Searches for `seconds`, round the mix; their latencies.
std::vector<double> search_for(Session& session, double seconds) {
    std::vector<double> ms;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (std::size_t i = 0; Clock::now() < until; ++i) {
        ms.push_back(session.get(SEARCHES[i % SEARCHES.size()]));
    }
    return ms;
}

void search_during_generation(const fs::path& data) {
    fs::create_directories(data / "hermes");
    calvadi::write_file_atomic(
        data / "hermes" / "model.gguf",
        json{{"match", ""},
             {"delay_ms", static_cast<int>(GENERATION_S * 1000)},
             {"reply", "Cool the burn under cool running water for 20 minutes."}}
                .dump() +
            "\n");
    const calvadi::bench::ServedApp server(settings(data), TOKEN);
    Session session(server.port());
    for (int i = 0; i < WARMUP; ++i) session.get(SEARCHES[i % SEARCHES.size()]);
    print("/search idle", figures(search_for(session, GENERATION_S)));

    // Two turns: one generating, one waiting for the model.
    std::vector<std::future<void>> turns;
    for (int i = 0; i < 2; ++i) {
        turns.push_back(std::async(std::launch::async, [&] {
            Session(server.port()).post("/agent", {{"message", "how do I treat a burn"}});
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    print("/search while two turns use the model", figures(search_for(session, GENERATION_S)));
    for (auto& turn : turns) turn.wait();
}

}  // namespace

int main() {
    calvadi::set_log_level(calvadi::LogLevel::error);
    // The scripted worker stands in for llama.cpp: its "model" is a script of replies.
    ::setenv("CALVADI_MODEL_WORKER", SCRIPTED_WORKER, 1);
    const fs::path scratch = calvadi::bench::scratch_dir();
    std::printf("chat and model routes over loopback, default corpus\n");
    agent_without_model(scratch / "no-model");
    status_during_download(scratch / "download");
    search_during_generation(scratch / "scripted");
    fs::remove_all(scratch);
    return 0;
}
