// The phrase routes and start-up over real HTTP, with lexicons in CALVADI_PHRASE_DIR.
#include "server/phrase_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "lexicon_fixture.h"
#include "phrases/phrase_gloss.h"
#include "server/app.h"
#include "support/running_app.h"
#include "support/test_support.h"

namespace calvadi::server {
namespace {

namespace fs = std::filesystem;
using calvadi::testing::RunningApp;
using calvadi::testing::TempDir;
using json::Json;
using phrases::testing::pair_of;

// Shared value sent as X-Calvadi-Token by get and post_raw. The same value is handed to
// RunningApp, so requests that carry it pass the request guard.
constexpr const char* TOKEN = "tok";

// Each test gets its own temporary directory, with the lexicon under lexicon/ and user settings
// under user/. write_lexicon must run before start so the app finds the pairs when it starts up.
class PhraseRoutes : public ::testing::Test {
  protected:
    fs::path lexicon_dir() const { return dir_.path() / "lexicon"; }
    // Two of the pairs have no target_lang, and the status route counts them under ja. The French
    // pair shares the source "Stay calm" with the first pair and is a draft, so the target
    // language and allow_draft decide which of the two applies. It counts toward pairs but not
    // toward languages.
    void write_lexicon() const {
        phrases::testing::write_pairs(
            lexicon_dir(), {
                               pair_of({{"phrase_id", "calm"},
                                        {"source_text", "Stay calm"},
                                        {"target_text", "落ち着いて"}}),
                               pair_of({{"phrase_id", "markup"},
                                        {"source_text", "Call 911"},
                                        {"target_text", "<img src=x onerror=alert(1)>"}}),
                               pair_of({{"phrase_id", "fr"},
                                        {"source_text", "Stay calm"},
                                        {"target_lang", "fr"},
                                        {"target_text", "Restez calme"},
                                        {"status", "draft"}}),
                           });
    }
    // Points CALVADI_PHRASE_DIR at lexicon_dir through a test config rooted in the temporary
    // directory. The app lives behind a unique_ptr so each test owns its lifetime.
    std::unique_ptr<RunningApp> start() const {
        return std::make_unique<RunningApp>(
            calvadi::testing::test_config(dir_.path(),
                                          {{"CALVADI_PHRASE_DIR", lexicon_dir().string()}}),
            TOKEN);
    }
    // The tests save settings while the app is already running and expect the next gloss to follow
    // them, so no restart is needed after this call.
    void save_settings(const Json& settings) const {
        fs::create_directories(dir_.path() / "user");
        write_file_atomic(dir_.path() / "user" / "settings.json", settings.dump());
    }
    // When no response arrives, this returns an empty Json after the failed expectation, so the
    // test reports mismatches instead of dereferencing a missing result.
    static Json get(RunningApp& app, const std::string& path) {
        httplib::Client client("127.0.0.1", app.port());
        const auto result = client.Get(path, {{"X-Calvadi-Token", TOKEN}});
        EXPECT_TRUE(result && result->status == 200) << path;
        return result ? Json::parse(result->body) : Json();
    }
    // Returns the raw result so callers can check status codes other than 200 and send bodies that
    // are not valid JSON.
    static httplib::Result post_raw(RunningApp& app, const std::string& body) {
        httplib::Client client("127.0.0.1", app.port());
        return client.Post("/phrases/gloss", {{"X-Calvadi-Token", TOKEN}}, body,
                           "application/json");
    }
    static Json gloss(RunningApp& app, const Json& body) {
        const auto result = post_raw(app, body.dump());
        EXPECT_TRUE(result && result->status == 200) << body.dump();
        return result ? Json::parse(result->body) : Json();
    }
    TempDir dir_;
};

// Setting phrase_gloss to true makes status report gloss true. The pair count is three, but the
// languages map lists only ja with 2.
TEST_F(PhraseRoutes, StatusHealthAndSettingsReportTheLexicon) {
    write_lexicon();
    save_settings({{"phrase_gloss", true}});
    auto app = start();
    EXPECT_EQ(
        get(*app, "/phrases/status"),
        Json({{"available", true}, {"pairs", 3}, {"gloss", true}, {"languages", {{"ja", 2}}}}));
    const Json health = get(*app, "/health");
    EXPECT_EQ(health.at("phrase_pairs"), 3);
    EXPECT_EQ(health.at("phrase_gloss"), true);
    EXPECT_EQ(get(*app, "/settings").at("phrase_pairs"), 3);
}

TEST_F(PhraseRoutes, GlossAnswers) {
    write_lexicon();
    auto app = start();
    // Each sentence matches a pair and is replaced by its target. The targets are joined by a
    // space, and the source's trailing periods are dropped.
    const Json glossed = gloss(*app, {{"text", "Stay calm. Call 911."}});
    EXPECT_EQ(glossed.at("text"), "落ち着いて <img src=x onerror=alert(1)>")
        << "markup in a target is returned as text, for the page to show as text";
    EXPECT_EQ(glossed.at("mode"), "phrase");
    EXPECT_EQ(glossed.at("disclaimer"), phrases::GLOSS_DISCLAIMER);

    // An English target gives passthrough: the text comes back unchanged, with no applied pairs,
    // an empty disclaimer and a source_text field. The uppercase "EN" still selects English.
    EXPECT_EQ(gloss(*app, {{"text", "Stay calm."}, {"target_lang", "EN"}}),
              Json({{"text", "Stay calm."},
                    {"applied", Json::array()},
                    {"available", true},
                    {"disclaimer", ""},
                    {"mode", "passthrough"},
                    {"source_text", "Stay calm."}}));
    // The only French pair is a draft, so without allow_draft nothing applies and mode is none.
    EXPECT_EQ(gloss(*app, {{"text", "Stay calm."}, {"target_lang", "fr"}}).at("mode"), "none");
    EXPECT_EQ(gloss(*app, {{"text", "Stay calm."}, {"target_lang", "fr"}, {"allow_draft", true}})
                  .at("text"),
              "Restez calme");
}

TEST_F(PhraseRoutes, LanguageFromRequestThenSettingsThenJapanese) {
    write_lexicon();
    auto app = start();
    // A null target_lang falls back to the saved lang setting, and to Japanese when there is none.
    // An explicit request value such as "JA" overrides the settings.
    const Json body = {{"text", "Stay calm"}, {"allow_draft", true}, {"target_lang", nullptr}};
    EXPECT_EQ(gloss(*app, body).at("text"), "落ち着いて");
    save_settings({{"lang", "fr"}});
    EXPECT_EQ(gloss(*app, body).at("text"), "Restez calme");
    save_settings({{"lang", "en"}});
    EXPECT_EQ(gloss(*app, body).at("mode"), "passthrough");
    Json asked = body;
    asked["target_lang"] = "JA";
    EXPECT_EQ(gloss(*app, asked).at("text"), "落ち着いて");
}

TEST_F(PhraseRoutes, RefusesOversizedTextAndBadTypes) {
    write_lexicon();
    auto app = start();
    // Text of 512 * 1024 + 1 characters is refused with 422, and the body names the text field.
    // Exactly 512 * 1024 characters is accepted, so the limit includes its bound.
    const auto too_long = post_raw(*app, Json({{"text", std::string(512 * 1024 + 1, 'a')}}).dump());
    ASSERT_TRUE(too_long);
    EXPECT_EQ(too_long->status, 422);
    EXPECT_NE(too_long->body.find("\"text\""), std::string::npos);
    const auto at_limit = post_raw(*app, Json({{"text", std::string(512 * 1024, 'a')}}).dump());
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->status, 200);

    // Each body is refused in turn: text that is a number, allow_draft given as a string, a
    // top-level array, and a string with a byte that is not valid UTF-8.
    for (const std::string bad :
         {R"({"text": 5})", R"({"allow_draft": "yes"})", "[1]", "{\"text\": \"\xff\"}"}) {
        const auto result = post_raw(*app, bad);
        ASSERT_TRUE(result) << bad;
        EXPECT_EQ(result->status, 422) << bad;
    }
    // The same route without the token header must not answer 200.
    httplib::Client client("127.0.0.1", app->port());
    const auto unguarded = client.Post("/phrases/gloss", "{}", "application/json");
    ASSERT_TRUE(unguarded);
    EXPECT_NE(unguarded->status, 200) << "the request guard applies";
}

// A pairs file whose second line is cut off and an index of zero bytes must not stop start-up.
// Status reports nothing loaded, and health still says ok.
TEST_F(PhraseRoutes, BrokenLexiconLeavesStartUpGoing) {
    fs::create_directories(lexicon_dir());
    write_file_atomic(lexicon_dir() / phrases::PAIRS_FILE, "{\"source_text\": \"Stay calm\"}\n{");
    write_file_atomic(lexicon_dir() / phrases::SRC_INDEX_FILE, std::string(128, '\0'));
    auto app = start();
    EXPECT_EQ(
        get(*app, "/phrases/status"),
        Json(
            {{"available", false}, {"pairs", 0}, {"gloss", false}, {"languages", Json::object()}}));
    EXPECT_EQ(get(*app, "/health").at("status"), "ok");
    // With no usable lexicon the gloss returns the text unchanged with mode none and available
    // false, and unlike passthrough it has no source_text field.
    EXPECT_EQ(gloss(*app, {{"text", "Stay calm."}}), Json({{"text", "Stay calm."},
                                                           {"applied", Json::array()},
                                                           {"available", false},
                                                           {"disclaimer", ""},
                                                           {"mode", "none"}}));
}

}  // namespace
}  // namespace calvadi::server
