// The subscription and feed routes over real HTTP, on the program's own strict feed policy.
#include "server/subscription_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "support/running_app.h"
#include "support/signed_alert_service.h"
#include "support/test_support.h"

namespace calvadi::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using testing::RunningApp;
using testing::TempDir;

constexpr const char* TOKEN = "tok";
const std::string PLAIN_HTTP_REFUSAL =
    "feeds must use https:// — an unsigned feed over plain HTTP can be rewritten in transit";

// Each test gets a fresh directory and app, so feeds stored by one test never reach another. dir_
// is declared before app_, so the app is destroyed first.
class SubscriptionRoutes : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = std::make_unique<RunningApp>(testing::test_config(dir_.path()), TOKEN);
    }
    fs::path settings_file() const { return dir_.path() / "user" / "settings.json"; }
    // Writes the user's settings file directly, bypassing the routes' own checks, to stand for a
    // hand-edited file.
    void write_settings(const Json& settings) const {
        fs::create_directories(settings_file().parent_path());
        write_file_atomic(settings_file(), settings.dump());
    }
    // The long read timeout leaves room for routes that fetch feeds before they answer.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", app_->port());
        c.set_read_timeout(60s);
        return c;
    }
    // A failed connection yields a null result. The status then reads as 0, so the check fails,
    // and an empty Json is returned instead of crashing on parse.
    Json get(const std::string& path) const {
        const auto result = client().Get(path, {{"X-Calvadi-Token", TOKEN}});
        EXPECT_EQ(result ? result->status : 0, 200) << path;
        return result ? Json::parse(result->body) : Json();
    }
    Json post_feed(const Json& body) const {
        const auto result = client().Post("/subscriptions/feed", {{"X-Calvadi-Token", TOKEN}},
                                          body.dump(), "application/json");
        EXPECT_EQ(result ? result->status : 0, 200) << body;
        return result ? Json::parse(result->body) : Json();
    }
    Json delete_feed(const std::string& url) const {
        // The address is query-encoded, so spaces and scheme characters reach the route intact.
        const auto result = client().Delete(
            "/subscriptions/feed?url=" + httplib::detail::encode_query_param(url),
            {{"X-Calvadi-Token", TOKEN}});
        EXPECT_EQ(result ? result->status : 0, 200) << url;
        return result ? Json::parse(result->body) : Json();
    }
    static Json feed(const std::string& url, const std::string& title = "", bool enabled = true) {
        return {{"url", url}, {"title", title}, {"enabled", enabled}};
    }

    TempDir dir_;
    std::unique_ptr<RunningApp> app_;
};

TEST_F(SubscriptionRoutes, AddSwitchAndRemoveFeeds) {
    EXPECT_EQ(get("/subscriptions"), Json({{"alert_regions", Json::array()},
                                           {"feeds", Json::array()},
                                           {"max_feeds", 25},
                                           {"alerts_watching", Json::array()}}));
    const Json a = feed("https://example.org/a", "First");
    struct Step {
        Json body;
        Json answer;
    };
    const Step steps[] = {
        {{{"url", "example.org/a"}, {"title", " First "}}, {{"ok", true}, {"feeds", {a}}}},
        {{{"url", "https://example.org/a"}, {"title", "Second"}}, {{"ok", true}, {"feeds", {a}}}},
        {{{"url", "http://example.org/b"}},
         {{"ok", false}, {"error", PLAIN_HTTP_REFUSAL}, {"feeds", {a}}}},
        {{{"url", "https://me:pw@example.org/b"}, {"title", nullptr}},
         {{"ok", false}, {"error", "credentials in a feed URL are not supported"}, {"feeds", {a}}}},
        {{{"url", "HTTPS://example.org/b"}, {"enabled", nullptr}},
         {{"ok", true}, {"feeds", {a, feed("https://example.org/b")}}}},
        // With "enabled" nothing is added or normalised: only an exact address is switched.
        {{{"url", "example.org/c"}, {"enabled", false}},
         {{"ok", true}, {"feeds", {a, feed("https://example.org/b")}}}},
        {{{"url", "https://example.org/b"}, {"enabled", false}},
         {{"ok", true}, {"feeds", {a, feed("https://example.org/b", "", false)}}}},
    };
    for (const Step& step : steps) EXPECT_EQ(post_feed(step.body), step.answer) << step.body;

    // A bare host is not normalised on delete, so nothing is removed, yet the answer is still ok
    // with the unchanged list; the next line confirms both feeds remain.
    EXPECT_EQ(delete_feed("example.org/a"), Json({{"ok", true}, {"feeds", get("/subscriptions")["feeds"]}}));
    EXPECT_EQ(get("/subscriptions")["feeds"].size(), 2u);
    // Surrounding spaces are trimmed, so this matches the stored address exactly and removes it.
    EXPECT_EQ(delete_feed(" https://example.org/a "),
              Json({{"ok", true}, {"feeds", {feed("https://example.org/b", "", false)}}}));

    // A body without a url is rejected with 422 rather than with an ok:false answer.
    const auto missing = client().Post("/subscriptions/feed", {{"X-Calvadi-Token", TOKEN}},
                                       R"({"title": "no url"})", "application/json");
    EXPECT_EQ(missing->status, 422);
}

// After 25 adds the 26th is refused. The answer carries the 25 stored feeds, identical to what
// /subscriptions lists.
TEST_F(SubscriptionRoutes, TheTwentySixthFeedIsRefusedWithTheStoredList) {
    for (int i = 0; i < 25; ++i) post_feed({{"url", "example.org/" + std::to_string(i)}});
    const Json refused = post_feed({{"url", "example.org/more"}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "at most 25 feeds");
    EXPECT_EQ(refused["feeds"].size(), 25u);
    EXPECT_EQ(refused["feeds"], get("/subscriptions")["feeds"]);
}

TEST_F(SubscriptionRoutes, NoFeedsGiveEmptyLists) {
    EXPECT_EQ(get("/feeds/items"),
              Json({{"feeds", Json::array()}, {"items", Json::array()}, {"verified", false}}));
}

// A feed written straight into settings with a plain HTTP address is listed but refused when items
// are collected, before any request is made. The refusal keeps its title, reports count 0 and adds
// no items. The listener's empty request log proves nothing was fetched.
TEST_F(SubscriptionRoutes, AHandEditedPlainHttpFeedIsRefusedWithoutARequest) {
    testing::SignedAlertService listener;  // any loopback listener that records its requests
    write_settings({{"feeds",
                     {{{"url", listener.base_url() + "/feed/US.xml"}, {"title", "Edited in"}},
                      {{"url", listener.base_url() + "/feed/DE.xml"}, {"enabled", false}}}}});
    const Json answer = get("/feeds/items");
    ASSERT_EQ(answer["feeds"].size(), 1u) << answer;  // the disabled one is skipped
    const Json& refused = answer["feeds"][0];
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused["error"].is_string() && !refused["error"].get<std::string>().empty());
    EXPECT_EQ(refused["title"], "Edited in");
    EXPECT_EQ(refused["count"], 0);
    EXPECT_EQ(answer["items"], Json::array());
    EXPECT_EQ(answer["verified"], false);
    EXPECT_EQ(get("/subscriptions")["feeds"].size(), 2u);  // still listed
    EXPECT_TRUE(listener.requests().empty());
}

// The deadline is 100 ms and each fetch takes 150 ms, so only the first enabled feed is fetched;
// the disabled feed is left out of the answer entirely.
TEST(FeedItems, NoFetchStartsOnceTheDeadlineHasPassed) {
    const Json feeds = {{{"url", "https://a.example/feed"}, {"title", ""}, {"enabled", true}},
                        {{"url", "https://off.example/feed"}, {"title", ""}, {"enabled", false}},
                        {{"url", "https://b.example/feed"}, {"title", "B"}, {"enabled", true}},
                        {{"url", "https://c.example/feed"}, {"title", ""}, {"enabled", true}}};
    std::vector<std::string> fetched;
    const auto fetch = [&](std::string_view url) {
        fetched.emplace_back(url);
        std::this_thread::sleep_for(150ms);  // a slow publisher uses up the time left
        // The feed entry built from this reply drops items in favour of a count, and each item is
        // tagged with the feed's own title under feed_title.
        return Json{{"url", url},
                    {"ok", true},
                    {"error", nullptr},
                    {"title", "Own title"},
                    {"items", {{{"title", "one"}}, {{"title", "two"}}}}};
    };
    const Json answer =
        collect_feed_items(feeds, fetch, std::chrono::steady_clock::now() + 100ms);

    EXPECT_EQ(fetched, std::vector<std::string>{"https://a.example/feed"});
    ASSERT_EQ(answer["feeds"].size(), 3u);
    EXPECT_EQ(answer["feeds"][0], Json({{"url", "https://a.example/feed"},
                                        {"ok", true},
                                        {"error", nullptr},
                                        {"title", "Own title"},
                                        {"count", 2}}));
    EXPECT_EQ(answer["items"], Json({{{"title", "one"}, {"feed_title", "Own title"}},
                                     {{"title", "two"}, {"feed_title", "Own title"}}}));
    // Feeds reached after the deadline are reported as failed with "ran out of time" and count 0,
    // keeping their configured title, as "B" shows.
    for (int i : {1, 2}) {
        const Json& late = answer["feeds"][i];
        EXPECT_EQ(late["ok"], false);
        EXPECT_NE(late["error"].get<std::string>().find("ran out of time"), std::string::npos);
        EXPECT_EQ(late["count"], 0);
    }
    EXPECT_EQ(answer["feeds"][1]["title"], "B");
    EXPECT_EQ(answer["verified"], false);
}

}  // namespace
}  // namespace calvadi::server
