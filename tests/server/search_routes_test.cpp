/*
 * Exercises the search, treatment and emergency-guide routes over real HTTP. One app is started on
 * the default corpus and shared by the whole suite. Two standalone tests start their own apps, one
 * with no corpus and one on a two-hospital corpus built in the test. The fixture's get adds the
 * token header to every request, and get_json also expects status 200 and parses the body.
 * Together they cover count clamping, input refusals, the alias matching byte for byte, sentence
 * extraction, urgent answers, the cap on the need's length and cost estimates on priced hospitals.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/tools/disclaimers.h"
#include "emergency/corpus_builder.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace calvadi::server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::RunningApp;
using testing::TempDir;

// Both paths are rooted at CALVADI_SOURCE_DIR, so the suite finds the corpus and docs whatever
// directory the test binary runs from.
const fs::path DEFAULT_CORPUS = fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory";
const fs::path DEFAULT_DOCS = fs::path(CALVADI_SOURCE_DIR) / "data/emergency/docs";

// One application over the default corpus for the whole suite.
class SearchRoutes : public ::testing::Test {
  protected:
    // Runs once before the first test; the app and its temporary directory live in static pointers
    // so every test in the suite talks to the same server.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        running_ = new RunningApp(
            testing::test_config(dir_->path(), {{"CALVADI_EMERGENCY_DIR", DEFAULT_CORPUS.string()},
                                                {"CALVADI_DOCS_DIR", DEFAULT_DOCS.string()}}),
            "tok");
    }
    // The app is deleted before the directory its configuration points into, so the server stops
    // before its files disappear.
    static void TearDownTestSuite() {
        delete running_;
        delete dir_;
    }

    // Opens a fresh loopback client on the shared app's port for each call and returns the raw
    // result, so tests can inspect non-200 statuses themselves.
    static httplib::Result get(const std::string& path, const httplib::Params& params) {
        httplib::Client client("127.0.0.1", running_->port());
        return client.Get(path, params, {{"X-Calvadi-Token", "tok"}});
    }
    // EXPECT rather than ASSERT, so a wrong status is reported with the path but the body is still
    // parsed and checked.
    static json get_json(const std::string& path, const httplib::Params& params) {
        const auto response = get(path, params);
        EXPECT_EQ(response->status, 200) << path;
        return json::parse(response->body);
    }

    static TempDir* dir_;
    static RunningApp* running_;
};
TempDir* SearchRoutes::dir_ = nullptr;
RunningApp* SearchRoutes::running_ = nullptr;

// The table pins each route's range and default: /search clamps k into 1..20 and defaults to 8,
// /treatment clamps into 1..10 and defaults to 5. For example k=50 on /search gives 20 results,
// and k=-4 gives 1.
TEST_F(SearchRoutes, CountsAreClampedToTheirRanges) {
    struct Case {
        const char* path;
        const char* k;  // nullptr: not sent
        std::size_t count;
    };
    const Case cases[] = {
        {"/search", "0", 1},        {"/search", "-4", 1},   {"/search", "50", 20},
        {"/search", nullptr, 8},    {"/treatment", "0", 1}, {"/treatment", "50", 10},
        {"/treatment", nullptr, 5},
    };
    for (const Case& c : cases) {
        httplib::Params params = {{"need", "stroke"}, {"kind", "hospital"}};
        // Treatment is queried with a need alone, replacing the hospital kind used for /search.
        if (std::string(c.path) == "/treatment") params = {{"need", "burn"}};
        if (c.k != nullptr) params.emplace("k", c.k);
        const json body = get_json(c.path, params);
        EXPECT_EQ(body["available"], true);
        // Both the reported count and the real length of results must match, so a route that
        // reports a clamped count but returns more rows fails.
        EXPECT_EQ(body["count"], c.count) << c.path << " k=" << (c.k ? c.k : "none");
        EXPECT_EQ(body["results"].size(), c.count) << c.path;
    }
}

// A non-numeric k must be answered 422 on all three routes with exactly one problem, located at
// query.k.
TEST_F(SearchRoutes, ACountThatIsNotAWholeNumberIsRefusedBeforeAnySearch) {
    for (const char* path : {"/search", "/emergency/search", "/treatment"}) {
        const auto response = get(path, {{"need", "burn"}, {"k", "abc"}});
        EXPECT_EQ(response->status, 422) << path;
        const json problems = json::parse(response->body);
        ASSERT_EQ(problems.size(), 1U);
        EXPECT_EQ(problems[0]["loc"], json({"query", "k"}));
    }
    // A need made of raw bytes is refused with 422 in the same way.
    EXPECT_EQ(get("/search", {{"need", "\xff\xfe"}})->status, 422);
}

// Bodies are compared as raw strings, so even key order or whitespace differences between /search
// and its alias fail, including for an empty need and an extracted sentence.
TEST_F(SearchRoutes, TheAliasAnswersExactlyLikeSearch) {
    const httplib::Params queries[] = {
        {{"need", "stroke"}, {"location", "Fresno"}},
        {{"need", "I got shot near Fresno"}},
        {{"need", ""}},
        {{"need", "poison control"}, {"k", "3"}},
    };
    for (const auto& params : queries) {
        EXPECT_EQ(get("/search", params)->body, get("/emergency/search", params)->body);
    }
}

TEST_F(SearchRoutes, ASentenceIsReadOnlyWithoutKindAndPlace) {
    const json sentence = get_json("/search", {{"need", "I got shot near Fresno"}});
    EXPECT_EQ(sentence["query"], json({{"need", "gunshot wound trauma emergency hospital"},
                                       {"kind", "hospital"},
                                       {"location", "Fresno"},
                                       {"extracted", true}}));
    EXPECT_EQ(sentence["location_resolved"], true);
    ASSERT_FALSE(sentence["results"].empty());
    for (const json& result : sentence["results"]) EXPECT_EQ(result["kind"], "hospital");

    const json pet = get_json("/search", {{"need", "emergency vet for my dog in Austin"}});
    EXPECT_EQ(pet["query"]["kind"], "veterinary");
    EXPECT_EQ(pet["query"]["location"], "Austin");

    // An explicit kind, an explicit location or a need without a sentence in it leaves the request
    // as sent, so no "query" key appears.
    const httplib::Params unchanged[] = {
        {{"need", "I got shot near Fresno"}, {"kind", "hospital"}},
        {{"need", "I got shot near Fresno"}, {"location", "Dayton"}},
        {{"need", "stroke"}},
    };
    for (const auto& params : unchanged)
        EXPECT_FALSE(get_json("/search", params).contains("query"));

    // Blank kind and place count as not given.
    EXPECT_TRUE(
        get_json("/search", {{"need", "I got shot near Fresno"}, {"kind", " "}, {"location", " "}})
            .contains("query"));
}

// A request with no parameters still answers available with routed_lanes, leaves out
// location_resolved, and carries no null values anywhere at the top level.
TEST_F(SearchRoutes, TheResolutionReportComesWithoutItsEmptyEntries) {
    const json plain = get_json("/search", {});
    EXPECT_EQ(plain["available"], true);
    EXPECT_FALSE(plain.contains("location_resolved"));
    EXPECT_TRUE(plain.contains("routed_lanes"));
    for (const auto& [key, value] : plain.items()) EXPECT_FALSE(value.is_null()) << key;

    // A place the resolver cannot find is flagged unplaceable and unresolved, with a warning that
    // names the place.
    const json lost = get_json("/search", {{"need", "stroke"}, {"location", "Qwxzv Plorth"}});
    EXPECT_EQ(lost["location_unplaceable"], true);
    EXPECT_EQ(lost["location_resolved"], false);
    EXPECT_TRUE(lost["location_warning"].get<std::string>().starts_with(
        "Could not determine where 'Qwxzv Plorth' is"));
}

// The disclaimer must be present both when there are results and when no need is sent at all;
// result links point under /emergency/doc/.
TEST_F(SearchRoutes, TreatmentAlwaysCarriesTheDisclaimer) {
    const json bleeding = get_json("/treatment", {{"need", "severe bleeding"}, {"k", "3"}});
    EXPECT_EQ(bleeding["disclaimer"], agent::TREATMENT_DISCLAIMER);
    ASSERT_FALSE(bleeding["results"].empty());
    EXPECT_TRUE(
        bleeding["results"][0]["doc_url"].get<std::string>().starts_with("/emergency/doc/"));
    const json nothing = get_json("/treatment", {});
    EXPECT_EQ(nothing["disclaimer"], agent::TREATMENT_DISCLAIMER);
    EXPECT_EQ(nothing["count"], nothing["results"].size());
}

// For each emergency sentence both routes must answer with an urgent object and the matching guide
// as the first result, marked urgent. The urgent line starts with "URGENT: " and mentions "911 /
// 112", the first call entry is 911, and no no_local_match flag appears. Self-harm cases must also
// lead with the crisis section and carry 988 as the first hotline and inside the line.
TEST_F(SearchRoutes, AnEmergencyIsAnsweredWithItsUrgentGuideFirstAndNeverRefused) {
    struct Case {
        const char* need;
        const char* situation;
        const char* guide;
        const char* hotline;  // a crisis line the answer must carry, or nullptr
        const char* first_section = nullptr;  // the heading that must lead, when one must
    };
    // The heading id that must lead the first result for the self-harm cases.
    constexpr const char* SELF = "if-you-are-thinking-about-suicide-right-now";
    const Case cases[] = {
        {"my dads face is drooping and he cant lift his arm", "stroke", "first-aid/stroke.html",
         nullptr},
        {"i want to kill myself", "self_harm", "first-aid/mental-health-crisis.html", "988", SELF},
        {"everyone would be better off without me", "self_harm",
         "first-aid/mental-health-crisis.html", "988", SELF},
        {"we pulled my son out of the lake and hes not breathing", "drowning",
         "first-aid/drowning.html", nullptr},
    };
    for (const Case& c : cases) {
        for (const char* route : {"/treatment", "/search"}) {
            const json body = get_json(route, {{"need", c.need}});
            SCOPED_TRACE(std::string(route) + " " + c.need);
            ASSERT_TRUE(body.contains("urgent"));
            const json& urgent = body["urgent"];
            EXPECT_EQ(urgent["situation"], c.situation);
            EXPECT_EQ(urgent["guide"]["doc_path"], c.guide);
            EXPECT_TRUE(urgent["line"].get<std::string>().starts_with("URGENT: "))
                << urgent["line"];
            EXPECT_NE(urgent["line"].get<std::string>().find("911 / 112"), std::string::npos);
            EXPECT_EQ(urgent["call"][0]["phone"], "911");
            ASSERT_FALSE(body["results"].empty());
            EXPECT_EQ(body["results"][0]["doc_path"], c.guide);
            EXPECT_EQ(body["results"][0]["urgent"], true);
            if (c.first_section != nullptr) {
                EXPECT_EQ(body["results"][0]["heading_id"], c.first_section);
            }
            EXPECT_FALSE(body.contains("no_local_match"));
            if (c.hotline != nullptr) {
                ASSERT_FALSE(urgent["hotlines"].empty());
                EXPECT_EQ(urgent["hotlines"][0]["phone"], c.hotline);
                EXPECT_NE(urgent["line"].get<std::string>().find(c.hotline), std::string::npos);
            }
        }
    }
}

// A question unrelated to health gets no urgent object and no results, yet still carries the
// disclaimer.
TEST_F(SearchRoutes, AnOffTopicQuestionIsStillRefusedWithoutAnUrgentObject) {
    const json body = get_json("/treatment", {{"need", "how to file taxes"}});
    EXPECT_FALSE(body.contains("urgent"));
    EXPECT_TRUE(body["results"].empty());
    EXPECT_EQ(body["disclaimer"], agent::TREATMENT_DISCLAIMER);
}

// At least 19 guides are offered and CPR comes first. Each guide must have a non-empty title and a
// doc_url that the server actually serves with status 200.
TEST_F(SearchRoutes, TheEmergencyScreenOffersEveryUrgentGuideCprFirst) {
    const json guides = get_json("/emergency/guides", {})["guides"];
    ASSERT_GE(guides.size(), 19u);
    EXPECT_EQ(guides[0]["button"], "Not breathing / CPR");
    EXPECT_EQ(guides[0]["doc_url"], "/emergency/doc/first-aid/cpr-aed.html");
    for (const json& guide : guides) {
        const auto page = get(guide["doc_url"].get<std::string>(), {});
        EXPECT_EQ(page->status, 200) << guide["doc_url"];
        EXPECT_FALSE(guide["title"].get<std::string>().empty());
    }
}

TEST_F(SearchRoutes, ANeedIsReadUpToItsFirstKilobyte) {
    // Words past the cap change nothing, and a cut inside a character drops the whole character.
    std::string need = "my kid swallowed bleach ";
    // Padding to 1023 bytes puts the two-byte UTF-8 "é" at bytes 1023 and 1024, straddling the
    // 1024-byte cap: 24 bytes of words plus 999 'a' is 1023. The answer must equal that for the
    // unpadded need, so the partial character and everything after it are dropped.
    need += std::string(1023 - need.size(), 'a');
    const std::string junk = "\u00e9 severe bleeding from the leg, stroke, chest pain";
    for (const char* path : {"/treatment", "/search"}) {
        EXPECT_EQ(get_json(path, {{"need", need + junk}}), get_json(path, {{"need", need}}))
            << path;
    }
}

// Without emergency or docs directories in the configuration, all three routes answer exactly
// available false with an empty results array, even with no need sent.
TEST(SearchRoutesWithoutCorpus, AnswerUnavailable) {
    TempDir dir;
    RunningApp running(testing::test_config(dir.path()), "tok");
    httplib::Client client("127.0.0.1", running.port());
    for (const char* path : {"/search", "/emergency/search", "/treatment"}) {
        const auto response = client.Get(path, {{"X-Calvadi-Token", "tok"}});
        EXPECT_EQ(json::parse(response->body),
                  json({{"available", false}, {"results", json::array()}}))
            << path;
    }
}

// Hospitals that publish prices get their typical costs attached to search results.
TEST(SearchRoutesWithPrices, CostEstimatesAreAttachedForThePricedCondition) {
    // Only the first record carries drg_prices, so only it should gain a cost estimate.
    TempDir dir;
    const json priced = {{"memory_id", "h1"},        {"kind", "hospital"},
                         {"name", "Priced General"}, {"city", "Springfield"},
                         {"text", "stroke center"},  {"drg_prices", {{"064", {{"cash", 20000}}}}}};
    const json unpriced = {{"memory_id", "h2"},
                           {"kind", "hospital"},
                           {"name", "Unpriced"},
                           {"city", "Springfield"},
                           {"text", "stroke center"}};
    const fs::path records =
        dir.write("hospitals.jsonl", priced.dump() + "\n" + unpriced.dump() + "\n");
    emergency::CorpusInputs inputs;
    inputs.record_files = {records};
    // The corpus is built into the test's own directory, and the app is then pointed at it through
    // CALVADI_EMERGENCY_DIR.
    emergency::build_corpus(inputs, encoder::TextEncoder(std::nullopt), dir.path() / "memory");

    RunningApp running(testing::test_config(dir.path(), {{"CALVADI_EMERGENCY_DIR",
                                                          (dir.path() / "memory").string()}}),
                       "tok");
    httplib::Client client("127.0.0.1", running.port());
    const auto response = client.Get("/search", {{"need", "stroke"}, {"kind", "hospital"}},
                                     {{"X-Calvadi-Token", "tok"}});
    const json body = json::parse(response->body);
    // Both hospitals must come back. Only h1 gets a cost_estimate, with bundle "stroke", and h2
    // must have no such key at all.
    ASSERT_EQ(body["count"], 2);
    for (const json& result : body["results"]) {
        if (result["memory_id"] == "h1") {
            EXPECT_EQ(result["cost_estimate"]["bundle"], "stroke");
        } else {
            EXPECT_FALSE(result.contains("cost_estimate"));
        }
    }
}

}  // namespace
}  // namespace calvadi::server
