// The settings and research routes over real HTTP: a real application on loopback whose research
// services are the research stand-in, with the shipped name packs or none. Covers the switch and
// its refusal, the research answers on and off, start-up from the saved choice, the offline
// guarantee and switching off while every source stalls.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/disclaimers.h"
#include "base/files.h"
#include "base/log.h"
#include "support/research_api_service.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace calvadi::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::ResearchApiService;
using testing::ResearchFault;
using testing::RunningApp;
using testing::TempDir;

const fs::path PACKS = fs::path(CALVADI_SOURCE_DIR) / "data" / "deid";
const fs::path DEFAULT_CORPUS = fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory";
constexpr const char* TOKEN = "tok";
constexpr const char* CREATED =
    "online research components created (deep_research + research_workflow available)";

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ResearchRoutes : public ::testing::Test {
  protected:
    // An application whose research services are the stand-in; `packs` links the shipped name
    // packs into the install root, as a real install carries them.
    std::unique_ptr<RunningApp> start(bool packs = true) {
        if (packs && !fs::exists(dir_.path() / "root" / "data" / "deid")) {
            fs::create_directories(dir_.path() / "root" / "data");
            fs::create_directory_symlink(PACKS, dir_.path() / "root" / "data" / "deid");
        }
        if (!packs) fs::remove(dir_.path() / "root" / "data" / "deid");
        auto running = std::make_unique<RunningApp>(
            testing::test_config(dir_.path(),
                                 {{"CALVADI_EMERGENCY_DIR", DEFAULT_CORPUS.string()},
                                  {"CALVADI_PUBMED_BASE", service_.pubmed_base()},
                                  {"CALVADI_EUROPEPMC_BASE", service_.europepmc_base()},
                                  {"CALVADI_CTGOV_BASE", service_.ctgov_base()},
                                  {"CALVADI_GDELT_BASE", service_.gdelt_base()},
                                  {"CALVADI_GDELT_INTERVAL", "0"},
                                  {"CALVADI_RESEARCH_BACKOFF", "0.05"}}),
            TOKEN);
        // No request is made before this: the components are made on the first switch.
        running->app().research_options.client.ncbi_interval_s = 0;
        return running;
    }

    json saved() const {
        return json::parse(read_file(dir_.path() / "user" / "settings.json").value_or("{}"));
    }
    void save(const json& settings) {
        fs::create_directories(dir_.path() / "user");
        write_file_atomic(dir_.path() / "user" / "settings.json", settings.dump());
    }

    static httplib::Client client(RunningApp& app) {
        httplib::Client c("127.0.0.1", app.port());
        c.set_read_timeout(120s);
        return c;
    }
    static httplib::Headers token() { return {{"X-Calvadi-Token", TOKEN}}; }

    static json post(RunningApp& app, const std::string& path, const std::string& body) {
        const auto response = client(app).Post(path, token(), body, "application/json");
        EXPECT_TRUE(response);
        if (!response) return {};
        EXPECT_EQ(response->status, 200) << path << " " << body << ": " << response->body;
        return json::parse(response->body);
    }
    static json get(RunningApp& app, const std::string& path, int status = 200) {
        const auto response = client(app).Get(path, token());
        EXPECT_TRUE(response);
        if (!response) return {};
        EXPECT_EQ(response->status, status) << path << ": " << response->body;
        return json::parse(response->body);
    }

    TempDir dir_;
    ResearchApiService service_;
};

TEST_F(ResearchRoutes, SettingsApplyInOrderAndRefuseUnsupportedLanguagesFirst) {
    auto app = start();
    const json defaults = {{"research", false}, {"lang", "en"}, {"phrase_gloss", false},
                           {"phrase_pairs", 0}};
    EXPECT_EQ(get(*app, "/settings"), defaults);

    // Nothing asked, nothing changed (not even a file written).
    EXPECT_EQ(post(*app, "/settings", ""), defaults);
    EXPECT_EQ(post(*app, "/settings", "{}"), defaults);
    EXPECT_FALSE(fs::exists(dir_.path() / "user" / "settings.json"));

    json answer = post(*app, "/settings", R"({"lang": "DE", "phrase_gloss": true})");
    EXPECT_EQ(answer.value("error", ""), "unsupported language: de");
    EXPECT_EQ(answer["lang"], "en");
    EXPECT_EQ(answer["phrase_gloss"], false) << "nothing after a refused language applies";

    answer = post(*app, "/settings", R"({"lang": " JA ", "phrase_gloss": true})");
    EXPECT_FALSE(answer.contains("error"));
    EXPECT_EQ(answer["lang"], "ja");
    EXPECT_EQ(answer["phrase_gloss"], true);
    EXPECT_EQ(saved()["lang"], "ja");

    answer = post(*app, "/settings", R"({"lang": "xx", "research": true})");
    EXPECT_EQ(answer.value("error", ""), "unsupported language: xx");
    EXPECT_EQ(answer["research"], false);
    EXPECT_FALSE(saved().contains("research"));
    EXPECT_EQ(app->app().existing_research(), nullptr);

    // Null leaves a setting alone; a wrong type is refused before anything applies.
    answer = post(*app, "/settings", R"({"lang": null, "phrase_gloss": null})");
    EXPECT_EQ(answer["lang"], "ja");
    const auto wrong = client(*app).Post("/settings", token(), R"({"research": "yes"})",
                                         "application/json");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 422);
}

TEST_F(ResearchRoutes, ResearchOffAnswersAtOnceAndSendsNothing) {
    auto app = start();
    EXPECT_EQ(get(*app, "/research?condition=asthma"),
              (json{{"enabled", false}, {"results", json::array()}, {"error", "research_disabled"}}));
    EXPECT_EQ(get(*app, "/research/deep?condition=asthma"),
              (json{{"enabled", false},
                    {"error", "research_disabled"},
                    {"disclaimer", agent::RESEARCH_DISCLAIMER}}));
    get(*app, "/research?condition=asthma&k=five", 422);
    get(*app, "/research/deep?k=2.5", 422);

    // The offline guarantee: searches, treatment lookups and chats never reach a research
    // service, and nothing research-related is made.
    get(*app, "/search?need=asthma%20inhaler");
    get(*app, "/treatment?need=asthma");
    post(*app, "/agent", R"({"message": "latest research on asthma treatment"})");
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_EQ(app->app().existing_research(), nullptr);
    const json health = get(*app, "/health");
    EXPECT_EQ(health["research"], false);
    EXPECT_EQ(health["deid_installed"], true);
}

TEST_F(ResearchRoutes, ARefusedSwitchSaysWhyAndStoresOff) {
    save({{"research", true}});
    set_log_level(LogLevel::info);
    ::testing::internal::CaptureStderr();
    auto app = start(/*packs=*/false);
    const json health = get(*app, "/health");
    const json answer = post(*app, "/settings", R"({"research": true})");
    const std::string log = ::testing::internal::GetCapturedStderr();
    set_log_level(LogLevel::warning);

    // At start: the saved choice could not be honoured, and the log says why.
    EXPECT_EQ(health["research"], false);
    EXPECT_EQ(health["deid_installed"], false);
    EXPECT_NE(log.find("online research stays OFF at startup: "), std::string::npos) << log;

    EXPECT_EQ(answer["research"], false);
    EXPECT_NE(answer.value("blocked", "").find("de-identifier is not installed"),
              std::string::npos)
        << answer.dump();
    EXPECT_EQ(saved()["research"], false);
    EXPECT_NE(log.find("online research disabled via Settings (refused: "), std::string::npos);
    EXPECT_EQ(app->app().existing_research(), nullptr);
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ResearchRoutes, RacingFirstSwitchesMakeOneSetOfComponents) {
    auto app = start();
    set_log_level(LogLevel::info);
    ::testing::internal::CaptureStderr();
    std::vector<std::future<json>> answers;
    for (int i = 0; i < 20; ++i) {
        answers.push_back(std::async(std::launch::async, [&] {
            return post(*app, "/settings", R"({"research": true})");
        }));
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get()["research"], true);
    const std::string log = ::testing::internal::GetCapturedStderr();
    set_log_level(LogLevel::warning);

    EXPECT_EQ(count_of(log, CREATED), 1u) << log;
    EXPECT_EQ(count_of(log, "online research ENABLED via Settings"), 20u);
    EXPECT_EQ(saved()["research"], true);
    EXPECT_EQ(get(*app, "/health")["research"], true);
}

TEST_F(ResearchRoutes, QuickSearchAsksOnlyTheNamedSources) {
    auto app = start();
    ASSERT_EQ(post(*app, "/settings", R"({"research": true})")["research"], true);
    service_.clear_log();

    const json found =
        get(*app, "/research?condition=asthma&intervention=montelukast&sources=pubmed,,%20trials%20,"
                  "pubmd&k=3");
    EXPECT_EQ(found["enabled"], true);
    EXPECT_FALSE(found["results"].empty());
    EXPECT_EQ(found["errors"], (json{{"pubmd", "unknown source"}}));
    EXPECT_EQ(found["disclaimer"], agent::RESEARCH_DISCLAIMER);
    EXPECT_FALSE(service_.requests_to("/entrez").empty());
    EXPECT_FALSE(service_.requests_to("/api/v2/studies").empty());
    EXPECT_TRUE(service_.requests_to("/europepmc").empty());

    const json deep = get(*app, "/research/deep?condition=asthma&k=3");
    EXPECT_EQ(deep["enabled"], true);
    EXPECT_FALSE(deep["findings"].empty());
    EXPECT_EQ(deep["disclaimer"], agent::RESEARCH_DISCLAIMER);
}

TEST_F(ResearchRoutes, StartUpFollowsTheSavedChoice) {
    {
        auto app = start();
        EXPECT_EQ(get(*app, "/health")["research"], false);
        EXPECT_EQ(app->app().existing_research(), nullptr);
        post(*app, "/settings", R"({"research": true})");
    }
    {
        auto app = start();  // saved on: the components are made at start
        EXPECT_NE(app->app().existing_research(), nullptr);
        EXPECT_EQ(get(*app, "/health")["research"], true);
        EXPECT_EQ(get(*app, "/settings")["research"], true);
        EXPECT_EQ(post(*app, "/settings", R"({"research": false})")["research"], false);
    }
    auto app = start();
    EXPECT_EQ(get(*app, "/health")["research"], false);
    EXPECT_EQ(app->app().existing_research(), nullptr);
}

TEST_F(ResearchRoutes, SwitchingOffStopsARunWhoseSourcesAllStall) {
    auto app = start();
    ASSERT_EQ(post(*app, "/settings", R"({"research": true})")["research"], true);
    service_.set_fault("/", ResearchFault::stall);
    service_.clear_log();

    const auto started = std::chrono::steady_clock::now();
    auto run = std::async(std::launch::async,
                          [&] { return get(*app, "/research/deep?condition=asthma"); });
    auto quick = std::async(std::launch::async,
                            [&] { return get(*app, "/research?condition=migraine"); });
    // Both are waiting on the stand-in: the quick search's three sources and the run's first.
    ASSERT_TRUE(testing::eventually([&] { return service_.requests().size() >= 4; }, 20s));
    EXPECT_EQ(post(*app, "/settings", R"({"research": false})")["research"], false);
    const std::size_t sent_before_switch = service_.requests().size();

    // A stalled transfer alone would hold them 8 s, the search batch 25 s.
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "the run kept waiting";
    ASSERT_EQ(quick.wait_for(20s), std::future_status::ready);
    const json result = run.get();
    const json found = quick.get();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(found["results"].empty());
    EXPECT_EQ(found["errors"].size(), 3u) << found.dump();
    ASSERT_TRUE(result.contains("errors")) << result.dump();
    std::set<std::string> cancelled;
    for (const auto& [source, why] : result["errors"].items()) {
        if (why == "cancelled") cancelled.insert(source);
    }
    EXPECT_FALSE(cancelled.empty()) << result["errors"].dump();
    EXPECT_TRUE(result["hospitals"].empty());

    std::this_thread::sleep_for(1s);
    EXPECT_EQ(service_.requests().size(), sent_before_switch) << "a request left after the switch";
    EXPECT_EQ(get(*app, "/research/deep?condition=asthma")["error"], "research_disabled");
}

}  // namespace
}  // namespace calvadi::server
