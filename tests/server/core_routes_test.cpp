/*
 * Checks the core routes of a running app: embed_token's placement of the page token, the /health
 * and /emergency/status JSON under several configurations, 405 versus 404 handling behind the
 * token guard, the index page's no-cache headers, and static file serving from the web folder.
 * Each test starts its own RunningApp on a fresh temporary folder, so its config, corpus and
 * settings affect only that test. Requests go over loopback with the X-Calvadi-Token header,
 * except where a test checks what happens without it.
 */
#include "server/core_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/running_app.h"
#include "support/test_support.h"

namespace calvadi::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RunningApp;
using testing::TempDir;

// Counts occurrences, including overlapping ones, because each search resumes one byte after the
// last hit; a missing needle gives 0.
int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// Only the first </head> gets the script, even though a second one appears later in the body, and
// with no </head> at all the script is prepended; the quote in the token is escaped as \" inside
// the JavaScript string.
TEST(EmbedToken, GoesOnceBeforeTheFirstHeadEndOrAtTheStart) {
    EXPECT_EQ(embed_token("<html><head><title>x</title></head><body></head></body>", "t\"k"),
              "<html><head><title>x</title><script>window.__CALVADI_TOKEN__=\"t\\\"k\";</script>"
              "</head><body></head></body>");
    EXPECT_EQ(embed_token("<p>no head</p>", "tok"),
              "<script>window.__CALVADI_TOKEN__=\"tok\";</script><p>no head</p>");
}

// Without a corpus, /health must carry exactly these keys, each with one of the allowed JSON
// types; counters allow signed or unsigned because nlohmann may parse a non-negative integer as
// either.
TEST(CoreRoutes, HealthWithoutACorpusHasEveryKeyWithItsType) {
    TempDir dir;
    RunningApp running(testing::test_config(dir.path()), "tok");
    httplib::Client client("127.0.0.1", running.port());
    const auto result = client.Get("/health", {{"X-Calvadi-Token", "tok"}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    const json health = json::parse(result->body);

    using T = json::value_t;
    const std::pair<const char*, std::vector<T>> keys[] = {
        {"status", {T::string}},
        {"version", {T::string}},
        {"emergency", {T::boolean}},
        {"resources", {T::number_integer, T::number_unsigned}},
        {"agent", {T::boolean}},
        {"agent_warm", {T::boolean}},
        {"research", {T::boolean}},
        {"deid_installed", {T::boolean}},
        {"docs_available", {T::boolean}},
        {"knowledge_docs", {T::number_integer, T::number_unsigned}},
        {"gpu", {T::boolean}},
        {"corpus_unverified", {T::boolean}},
        {"containers_degraded", {T::boolean}},
        {"container_errors", {T::array}},
        {"corpus_encoder_mismatch", {T::boolean}},
        {"phrase_pairs", {T::number_integer, T::number_unsigned}},
        {"phrase_gloss", {T::boolean}},
    };
    // The loop alone would not notice an extra key; the size check catches it.
    EXPECT_EQ(health.size(), std::size(keys));
    for (const auto& [key, types] : keys) {
        ASSERT_TRUE(health.contains(key)) << key;
        EXPECT_NE(std::find(types.begin(), types.end(), health[key].type()), types.end()) << key;
    }
    EXPECT_EQ(health["status"], "ok");
    EXPECT_EQ(health["version"], "0.6.5");
    EXPECT_EQ(health["emergency"], false);
    EXPECT_EQ(health["resources"], 0);
    EXPECT_EQ(health["docs_available"], false);

    const auto status = client.Get("/emergency/status", {{"X-Calvadi-Token", "tok"}});
    // The status route mirrors health's emergency, resources, agent and research values under its
    // own key names.
    EXPECT_EQ(
        json::parse(status->body),
        json({{"available", false}, {"resources", 0}, {"agent", false}, {"research", false}}));
}

// A real corpus plus one broken facility container: health counts the corpus records and reports
// the container failure, but the app still serves.
TEST(CoreRoutes, HealthReportsTheCorpusLoadedAtStartAndItsFlags) {
    TempDir dir;
    const fs::path corpus = fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory";
    // Expected resource count is the number of non-empty lines in the corpus metadata, one record
    // per line.
    std::size_t lines = 0;
    std::ifstream metadata(corpus / "emergency_metadata.jsonl");
    for (std::string line; std::getline(metadata, line);) lines += line.empty() ? 0 : 1;
    // A facility container that cannot be read: its records are absent, and that is reported.
    dir.write("odbl/emergency_index.bin", std::string(64, '\0'));
    dir.write("odbl/emergency_metadata.jsonl", "{not json\n");
    RunningApp running(
        testing::test_config(dir.path(), {{"CALVADI_EMERGENCY_DIR", corpus.string()},
                                          {"CALVADI_ODBL_DIR", (dir.path() / "odbl").string()}}),
        "tok");
    httplib::Client client("127.0.0.1", running.port());
    const json health = json::parse(client.Get("/health", {{"X-Calvadi-Token", "tok"}})->body);
    EXPECT_EQ(health["emergency"], true);
    EXPECT_EQ(health["resources"], lines);
    EXPECT_EQ(health["corpus_unverified"], false);
    EXPECT_EQ(health["corpus_encoder_mismatch"], false);
    EXPECT_EQ(health["containers_degraded"], true);
    ASSERT_EQ(health["container_errors"].size(), 1U);
    // Each container error is prefixed with the container's name and a colon.
    EXPECT_TRUE(health["container_errors"][0].get<std::string>().starts_with("odbl: "));

    const json status =
        json::parse(client.Get("/emergency/status", {{"X-Calvadi-Token", "tok"}})->body);
    EXPECT_EQ(status["available"], true);
    EXPECT_EQ(status["resources"], lines);
}

// Docs are detected from a file under the root's data/emergency/docs, and settings are read from
// user/settings.json under the temporary folder.
TEST(CoreRoutes, HealthReadsSettingsAndProbesDocsAtStart) {
    TempDir dir;
    dir.write("root/data/emergency/docs/burns/first-aid.html", "<h2>Cool the burn</h2>");
    dir.write("user/settings.json", R"({"phrase_gloss": true, "research": true})");
    RunningApp running(testing::test_config(dir.path()), "tok");
    httplib::Client client("127.0.0.1", running.port());
    const json health = json::parse(client.Get("/health", {{"X-Calvadi-Token", "tok"}})->body);
    EXPECT_EQ(health["docs_available"], true);
    EXPECT_EQ(health["phrase_gloss"], true);
    // Research was saved on, but it cannot start without its components: it reports off.
    EXPECT_EQ(health["research"], false);

    // A change made on the live app shows up in the next /health, so phrase_gloss is not fixed at
    // start.
    running.app().settings.update([](auto& s) { s["phrase_gloss"] = false; });
    const json after = json::parse(client.Get("/health", {{"X-Calvadi-Token", "tok"}})->body);
    EXPECT_EQ(after["phrase_gloss"], false);
}

// A known path with an unsupported method gets 405 and an Allow header listing GET, HEAD; an
// unknown path gets a plain 404 with no Allow header.
TEST(CoreRoutes, AKnownRouteWithTheWrongMethodAnswers405WithItsMethods) {
    TempDir dir;
    RunningApp running(testing::test_config(dir.path()), "tok");
    httplib::Client client("127.0.0.1", running.port());
    const httplib::Headers token = {{"X-Calvadi-Token", "tok"}};
    const auto post = client.Post("/health", token, "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
    const auto missing = client.Post("/no-such-route", token, "{}", "application/json");
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->has_header("Allow"));
    // The guard still comes first: without the token nothing is said about the route.
    EXPECT_EQ(client.Post("/health", "{}", "application/json")->status, 401);
}

// The page is fetched without the token header, yet it embeds the token exactly once, before
// </head>, and sends headers that forbid caching.
TEST(CoreRoutes, PageCarriesTheTokenOnceWithNoCacheHeaders) {
    TempDir dir;
    RunningApp running(testing::test_config(dir.path()), "page-token");
    httplib::Client client("127.0.0.1", running.port());
    const auto page = client.Get("/");
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(count(page->body, "window.__CALVADI_TOKEN__=\"page-token\";"), 1);
    EXPECT_LT(page->body.find("__CALVADI_TOKEN__"), page->body.find("</head>"));
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(page->get_header_value("Pragma"), "no-cache");
    EXPECT_EQ(page->get_header_value("Expires"), "0");
}

// A root with no web/ folder: the index answers 500 with a fixed message, while favicon and static
// both answer 404.
TEST(CoreRoutes, MissingWebFolderAnswersThePageErrorAndNoStaticRoute) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "root");
    // A folder whose name only begins with "web" must not be taken for web/.
    std::filesystem::create_directories(dir.path() / "root" / "web-elsewhere");
    // A root with no web/ folder at all.
    auto config = config::load_config(
        config::Environment({{"CALVADI_DATA_DIR", (dir.path() / "user").string()}}),
        config::Location{dir.path() / "root", false});
    RunningApp running(std::move(config), "tok");
    httplib::Client client("127.0.0.1", running.port());
    const auto page = client.Get("/");
    EXPECT_EQ(page->status, 500);
    EXPECT_EQ(page->body, "<h1>Calvadi</h1><p>web/ not found</p>");
    const auto favicon = client.Get("/favicon.ico");
    EXPECT_EQ(favicon->status, 404);
    EXPECT_EQ(favicon->body, "not found");
    EXPECT_EQ(client.Get("/static/index.html")->status, 404);
}

// Static files come from root/web with a content type per extension and no-cache headers, a file
// larger than one read chunk arrives intact, and no traversal form can reach the file beside web/.
TEST(CoreRoutes, StaticFilesStreamFromTheWebFolderAndNeverEscapeIt) {
    TempDir dir;
    const std::string big(std::size_t{300} * 1024, 'x');  // larger than one read chunk
    dir.write("root/web/index.html", "<html><head></head></html>");
    dir.write("root/web/app/main.js", "export const x = 1;\n");
    dir.write("root/web/big.txt", big);
    dir.write("root/web/favicon.ico", "ICO");
    // Sits in the root next to web/, one level above anything static may serve.
    dir.write("root/secret.txt", "do not serve");
    auto config = config::load_config(
        config::Environment({{"CALVADI_DATA_DIR", (dir.path() / "user").string()}}),
        config::Location{dir.path() / "root", false});
    RunningApp running(std::move(config), "tok");
    httplib::Client client("127.0.0.1", running.port());

    const auto script = client.Get("/static/app/main.js");
    ASSERT_EQ(script->status, 200);
    EXPECT_EQ(script->body, "export const x = 1;\n");
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(script->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");

    EXPECT_EQ(client.Get("/static/big.txt")->body, big);

    const auto favicon = client.Get("/favicon.ico");
    EXPECT_EQ(favicon->status, 200);
    EXPECT_EQ(favicon->get_header_value("Content-Type"), "image/x-icon");

    const auto missing = client.Get("/static/none.js");
    EXPECT_EQ(missing->status, 404);
    // A 404 still carries the no-cache header set.
    EXPECT_EQ(missing->get_header_value("Pragma"), "no-cache");

    // Covers a raw .., a percent-encoded .., encoded slashes inside a nested path, and a double
    // slash that would form an absolute path. Each must answer something other than 200 and never
    // leak the file's text.
    for (const char* path : {"/static/../secret.txt", "/static/%2e%2e/secret.txt",
                             "/static/app/..%2f..%2fsecret.txt", "/static//etc/passwd"}) {
        const auto escaped = client.Get(path);
        ASSERT_TRUE(escaped) << path;
        EXPECT_NE(escaped->status, 200) << path;
        EXPECT_EQ(escaped->body.find("do not serve"), std::string::npos) << path;
    }
}

}  // namespace
}  // namespace calvadi::server
