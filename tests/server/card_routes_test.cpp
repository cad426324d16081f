/*
 * Exercises the printable emergency card route against one app shared by the whole suite, loaded
 * with the source tree's emergency corpus, documents and gazetteer. SetUpTestSuite builds that app
 * once and TearDownTestSuite deletes it, so no test may change its state. card() sends a GET with
 * the given query parameters and the token. all_matches pulls the first capture group of every
 * regex match out of the returned HTML, and the tests use it to count distances, phone numbers and
 * situations.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/running_app.h"
#include "support/test_support.h"

namespace calvadi::server {
namespace {

namespace fs = std::filesystem;
using testing::RunningApp;
using testing::TempDir;

const fs::path DEFAULT_CORPUS = fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory";
const fs::path DEFAULT_DOCS = fs::path(CALVADI_SOURCE_DIR) / "data/emergency/docs";

class CardRoute : public ::testing::Test {
  protected:
    // Suite-wide setup with raw pointers, created once here and freed in TearDownTestSuite, so
    // every CardRoute test reuses one loaded corpus instead of starting an app per test.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        config::Config config =
            testing::test_config(dir_->path(), {{"CALVADI_EMERGENCY_DIR", DEFAULT_CORPUS.string()},
                                                {"CALVADI_DOCS_DIR", DEFAULT_DOCS.string()}});
        // The gazetteer that places typed towns, as an installed program has it.
        fs::create_directories(config.paths.root / "emergency");
        // The parent emergency folder is created first because create_directory_symlink does not
        // create missing directories; the gazetteer is linked, not copied.
        fs::create_directory_symlink(fs::path(CALVADI_SOURCE_DIR) / "emergency/geo",
                                     config.paths.root / "emergency/geo");
        running_ = new RunningApp(std::move(config), "tok");
    }
    static void TearDownTestSuite() {
        delete running_;
        delete dir_;
    }
    static httplib::Result card(const httplib::Params& params) {
        httplib::Client client("127.0.0.1", running_->port());
        return client.Get("/emergency/card", params, {{"X-Calvadi-Token", "tok"}});
    }

    static TempDir* dir_;
    static RunningApp* running_;
};
TempDir* CardRoute::dir_ = nullptr;
RunningApp* CardRoute::running_ = nullptr;

// Returns capture group 1 of each non-overlapping match, in page order; every pattern passed here
// has exactly one group, and nothing matching gives an empty vector.
std::vector<std::string> all_matches(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1].str());
    }
    return found;
}

// A placeable town gets exactly five hospitals sorted by distance, the emergency numbers and the
// guide's steps for each situation.
TEST_F(CardRoute, DuluthHasFiveHospitalsNearestFirstWithTheNumbersAndSteps) {
    const auto response = card({{"location", "Duluth, MN"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const std::string& page = response->body;

    // Each distance is compared with the one before it, so any out-of-order pair fails, not just
    // the ends.
    const auto distances = all_matches(page, std::regex(R"(class="distance">([0-9.]+) km)"));
    ASSERT_EQ(distances.size(), 5U) << page;
    for (std::size_t i = 1; i < distances.size(); ++i) {
        EXPECT_LE(std::stod(distances[i - 1]), std::stod(distances[i])) << page;
    }
    EXPECT_LT(std::stod(distances.front()), 30.0);
    // Essentia Health Duluth, 2.2 km away, has no emergency department in the CMS records.
    EXPECT_EQ(page.find("(218) 786-2652"), std::string::npos);
    // Five numbers in the usual three-three-four form inside class="phone", matching the five
    // listed hospitals.
    EXPECT_EQ(
        all_matches(page, std::regex(R"(class="phone">(\(?\d{3}\)?[ -]?\d{3}-\d{4}))")).size(), 5U);
    // The emergency numbers sit in strong class="phone" elements; 911, 112 and 988 must each be
    // among them.
    const auto numbers = all_matches(page, std::regex(R"(<strong class="phone">([^<]+)<)"));
    for (const char* expected : {"911", "112", "988"}) {
        EXPECT_NE(std::find(numbers.begin(), numbers.end(), expected), numbers.end()) << expected;
    }
    // Each situation's steps are the guide's own sentences.
    EXPECT_EQ(all_matches(page, std::regex(R"(<div class="situation"><h3>([^<]+)<)")).size(), 6U);
    EXPECT_NE(page.find("Push fast: 100 to 120 pushes a minute."), std::string::npos);
    EXPECT_NE(page.find("Press hard, straight down on the wound with both hands."),
              std::string::npos);
}

// Every input that cannot be placed still gets a 200 card that shows 911 and states its reason,
// has no distance entries and no injected markup, and stays under 20000 bytes even for a
// 5000-character location.
TEST_F(CardRoute, InputsWithoutAPlacePrintTheCardWithoutHospitalsAndSayWhy) {
    struct Case {
        const char* name;
        httplib::Params params;
        const char* reason;
    };
    // Reasons are matched as substrings of the HTML, so the echoed location appears with &quot;
    // entities, not raw quotes.
    const Case cases[] = {
        {"no location", {}, "No place was given"},
        {"blank location", {{"location", "   "}}, "No place was given"},
        {"unplaceable",
         {{"location", "Qqzzx Vlorp"}},
         "Could not find &quot;Qqzzx Vlorp&quot; on the map"},
        {"not UTF-8", {{"location", "\xff\xfe"}}, "not readable text"},
        {"hostile",
         {{"location", "<script>alert('x')</script>\" onload=\"x"}},
         "on the map, so no hospitals are listed"},
        {"very long",
         {{"location", std::string(5000, 'a')}},
         "on the map, so no hospitals are listed"},
    };
    for (const Case& c : cases) {
        const auto response = card(c.params);
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, 200) << c.name;
        const std::string& page = response->body;
        EXPECT_NE(page.find(c.reason), std::string::npos) << c.name << "\n" << page;
        EXPECT_EQ(page.find("class=\"distance\""), std::string::npos) << c.name;
        // Both the script tag and the attribute break-out must come back escaped; their raw text
        // must not appear anywhere in the page.
        EXPECT_EQ(page.find("<script"), std::string::npos) << c.name;
        EXPECT_EQ(page.find("onload=\"x"), std::string::npos) << c.name;
        EXPECT_NE(page.find(">911<"), std::string::npos) << c.name;
        EXPECT_LT(page.size(), 20000U) << c.name;
    }
    // Tags in the location are echoed as entities, not as markup.
    const auto hostile = card({{"location", "<b>Duluth</b>"}});
    EXPECT_NE(hostile->body.find("&lt;b&gt;Duluth&lt;/b&gt;"), std::string::npos);
}

}  // namespace
}  // namespace calvadi::server
