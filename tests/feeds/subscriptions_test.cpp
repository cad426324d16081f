#include "feeds/subscriptions.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "support/test_support.h"

namespace calvadi::feeds {
namespace {

using testing::TempDir;

class SubscriptionsTest : public ::testing::Test {
  protected:
    void write_settings(const std::string& text) { dir_.write("settings.json", text); }
    Json file() const { return config::SettingsStore(path()).load(); }
    std::filesystem::path path() const { return dir_.path() / "settings.json"; }

    TempDir dir_;
    config::SettingsStore store_{path()};
    Subscriptions subscriptions_{store_};
};

TEST_F(SubscriptionsTest, AddingAFeedNormalisesOrRefusesTheAddress) {
    struct Case {
        const char* given;
        const char* stored;        // the address kept, or null when refused
        const char* refusal = "";  // a part of the refusal's text
    };
    const Case cases[] = {
        {"  example.org/feed.xml ", "https://example.org/feed.xml"},
        {"HTTPS://Example.org/a?b=1", "https://Example.org/a?b=1"},
        {"http://example.org/feed", nullptr, "feeds must use https://"},
        {"https://user:secret@example.org/feed", nullptr, "credentials in a feed URL"},
        {"   ", nullptr, "no URL given"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        config::SettingsStore store(dir.path() / "settings.json");
        Subscriptions subscriptions(store);
        if (c.stored != nullptr) {
            const Json feeds = subscriptions.add_feed(c.given, "T");
            ASSERT_EQ(feeds.size(), 1u) << c.given;
            EXPECT_EQ(feeds[0], Json({{"url", c.stored}, {"title", "T"}, {"enabled", true}}))
                << c.given;
            EXPECT_EQ(subscriptions.feeds(), feeds) << c.given;
        } else {
            try {
                subscriptions.add_feed(c.given);
                ADD_FAILURE() << c.given << " was accepted";
            } catch (const InvalidFeed& refusal) {
                EXPECT_NE(std::string(refusal.what()).find(c.refusal), std::string::npos)
                    << c.given << ": " << refusal.what();
            }
            EXPECT_TRUE(subscriptions.feeds().empty()) << c.given;
        }
    }
}

TEST_F(SubscriptionsTest, KeepsOneEntryPerAddressWithItsFirstTitleCut) {
    std::string long_title;
    for (int i = 0; i < 130; ++i) long_title += "\xC3\xA9";  // é, two bytes each
    subscriptions_.add_feed("example.org/a", "  " + long_title + "  ");
    const Json feeds = subscriptions_.add_feed("https://example.org/a", "second");
    ASSERT_EQ(feeds.size(), 1u);
    EXPECT_EQ(feeds[0]["title"], long_title.substr(0, 2 * MAX_TITLE_LEN));
}

TEST_F(SubscriptionsTest, TheTwentySixthFeedIsRefusedAndTheFileKeptAsItWas) {
    for (std::size_t i = 0; i < MAX_FEEDS; ++i) {
        subscriptions_.add_feed("example.org/" + std::to_string(i));
    }
    const std::string before = *read_file(path());
    try {
        subscriptions_.add_feed("example.org/one-more");
        ADD_FAILURE() << "a 26th feed was stored";
    } catch (const InvalidFeed& refusal) {
        EXPECT_STREQ(refusal.what(), "at most 25 feeds");
    }
    EXPECT_EQ(*read_file(path()), before);
    // An address already stored is still answered as the unchanged list.
    EXPECT_EQ(subscriptions_.add_feed("example.org/3").size(), MAX_FEEDS);
}

TEST_F(SubscriptionsTest, RemovingAndSwitchingCompareTheStoredAddressExactly) {
    subscriptions_.add_feed("example.org/a");
    subscriptions_.add_feed("example.org/b");
    EXPECT_EQ(subscriptions_.remove_feed("example.org/a").size(), 2u);
    EXPECT_EQ(subscriptions_.set_feed_enabled(" https://example.org/b ", false)[1]["enabled"],
              false);
    const Json left = subscriptions_.remove_feed(" https://example.org/a");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], Json({{"url", "https://example.org/b"}, {"title", ""}, {"enabled", false}}));
    EXPECT_EQ(subscriptions_.feeds(), left);
}

TEST_F(SubscriptionsTest, RegionsAreTrimmedUpperCasedAndListedOnce) {
    EXPECT_EQ(subscriptions_.add_alert_region(" us-ca "), std::vector<std::string>{"US-CA"});
    EXPECT_EQ(subscriptions_.add_alert_region("US-CA"), std::vector<std::string>{"US-CA"});
    EXPECT_EQ(subscriptions_.add_alert_region("  "), std::vector<std::string>{"US-CA"});
    EXPECT_EQ(subscriptions_.add_alert_region("de"), (std::vector<std::string>{"US-CA", "DE"}));
    EXPECT_EQ(subscriptions_.remove_alert_region(" us-ca"), std::vector<std::string>{"DE"});
    EXPECT_EQ(subscriptions_.set_alert_regions({"fr", " ", "FR ", "de"}),
              (std::vector<std::string>{"FR", "DE"}));
    EXPECT_EQ(subscriptions_.alert_regions(), (std::vector<std::string>{"FR", "DE"}));
}

TEST_F(SubscriptionsTest, ADamagedOrHandEditedFileReadsByTheRule) {
    for (const char* damaged : {"{not json", "[1, 2]", R"({"alert_regions": "US", "feeds": {}})"}) {
        write_settings(damaged);
        EXPECT_TRUE(subscriptions_.alert_regions().empty()) << damaged;
        EXPECT_TRUE(subscriptions_.feeds().empty()) << damaged;
    }

    Json feeds = Json::array({
        {{"url", "https://example.org/kept"}},
        {{"url", ""}, {"title", "no address"}},
        "not an object",
        {{"title", "no url key"}},
        {{"url", "https://example.org/off"}, {"title", nullptr}, {"enabled", false}},
    });
    for (int i = 0; i < 30; ++i) {
        feeds.push_back({{"url", "https://example.org/" + std::to_string(i)}, {"title", 7}});
    }
    write_settings(Json({{"alert_regions", {" us-ca", 3, "", "US-CA", nullptr, "de"}},
                         {"feeds", feeds}})
                       .dump());

    EXPECT_EQ(subscriptions_.alert_regions(), (std::vector<std::string>{"US-CA", "DE"}));
    const Json read = subscriptions_.feeds();
    ASSERT_EQ(read.size(), MAX_FEEDS);
    EXPECT_EQ(read[0], Json({{"url", "https://example.org/kept"}, {"title", ""}, {"enabled", true}}));
    EXPECT_EQ(read[1],
              Json({{"url", "https://example.org/off"}, {"title", ""}, {"enabled", false}}));
    EXPECT_EQ(read[2], Json({{"url", "https://example.org/0"}, {"title", "7"}, {"enabled", true}}));
    EXPECT_EQ(read[24]["url"], "https://example.org/22");
    // Full as read: a hand-edited list longer than the limit takes no more.
    EXPECT_THROW(subscriptions_.add_feed("example.org/new"), InvalidFeed);
}

TEST_F(SubscriptionsTest, EveryChangeKeepsTheOtherKeys) {
    write_settings(R"({"research": false, "lang": "en", "future_key": {"x": [1]}})");
    subscriptions_.add_alert_region("us-ca");
    subscriptions_.add_alert_region("de");
    subscriptions_.add_feed("example.org/feed", "Example");
    EXPECT_EQ(file(), Json({{"research", false},
                            {"lang", "en"},
                            {"future_key", {{"x", {1}}}},
                            {"alert_regions", {"US-CA", "DE"}},
                            {"feeds", {{{"url", "https://example.org/feed"},
                                        {"title", "Example"},
                                        {"enabled", true}}}}}));
}

}  // namespace
}  // namespace calvadi::feeds
