// POST /updates/check in the served application: no request to the publisher at start or during
// searches, one per check, and the answer as the check gives it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json_writer.h"
#include "support/running_app.h"
#include "support/test_support.h"
#include "support/update_manifest_server.h"
#include "updates/host_platform.h"

namespace calvadi::server {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::RunningApp;
using testing::UpdateManifestServer;

// The session token the app is started with. Routes require it in X-Calvadi-Token.
constexpr const char* TOKEN = "update-token";
// The corpus from the source tree, so the searches have data to answer.
const fs::path DEFAULT_CORPUS = fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory";

// Null for a failed connection or a non-200 status, so checks on fields fail instead of throwing.
Json answer_of(const httplib::Result& response) {
    if (!response || response->status != 200) return nullptr;
    return Json::parse(response->body);
}

Json post_check(RunningApp& app) {
    httplib::Client client("127.0.0.1", app.port());
    // Leaves room for the check's own time bound, so the client does not give up first.
    client.set_read_timeout(30, 0);
    return answer_of(
        client.Post("/updates/check", {{"X-Calvadi-Token", TOKEN}}, "{}", "application/json"));
}

Json search(RunningApp& app, const std::string& need) {
    httplib::Client client("127.0.0.1", app.port());
    // The location is URL-encoded "Duluth, MN".
    return answer_of(client.Get("/emergency/search?need=" + need + "&location=Duluth%2C%20MN",
                                {{"X-Calvadi-Token", TOKEN}}));
}

// The arch comes from host_platform, so the running app finds a build on whichever processor runs
// the test.
Json manifest(const std::string& base_url, const std::string& latest) {
    const Json build = {{"kind", "desktop"},
                        {"platform", "linux"},
                        {"arch", updates::host_platform().arch},
                        {"file", "calvadi-" + latest + ".tar.gz"},
                        {"bytes", 10},
                        {"sha256", std::string(64, 'e')}};
    return {{"latest", latest},
            {"base_url", base_url},
            {"releases", {{latest, {{"artifacts", {build}}}}}}};
}

TEST(UpdateRoute, OneManifestRequestPerCheckAndNoneOtherwise) {
    UpdateManifestServer publisher(UpdateManifestServer::Transport::http);
    publisher.serve("/releases.json", {.body = manifest(publisher.url("/dl"), "0.7.0").dump()});
    testing::TempDir dir;
    // allow http is set because this publisher is plain http; the app reports itself as 0.6.5.
    RunningApp app(
        testing::test_config(dir.path(), {{"CALVADI_EMERGENCY_DIR", DEFAULT_CORPUS.string()},
                                          {"CALVADI_RELEASES_URL", publisher.url("/releases.json")},
                                          {"CALVADI_UPDATE_ALLOW_HTTP", "1"},
                                          {"CALVADI_VERSION", "0.6.5"}}),
        TOKEN);

    ASSERT_TRUE(search(app, "stroke").is_object());
    ASSERT_TRUE(search(app, "hospital").is_object());
    // Gives any background request time to arrive before asserting that none came from start-up or
    // the searches.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(publisher.requests().empty());

    const Json newer = post_check(app);
    EXPECT_EQ(newer["ok"], true) << newer.dump();
    EXPECT_EQ(newer["current"], "0.6.5");
    EXPECT_EQ(newer["latest"], "0.7.0");
    EXPECT_EQ(newer["update_available"], true);
    EXPECT_EQ(newer["url"], publisher.url("/dl/calvadi-0.7.0.tar.gz"));
    EXPECT_EQ(publisher.requests().size(), 1u);

    // Republished with latest equal to the current version, so the versions compare equal and no
    // update is offered.
    publisher.serve("/releases.json", {.body = manifest(publisher.url("/dl"), "0.6.5").dump()});
    const Json same = post_check(app);
    EXPECT_EQ(same["ok"], true);
    EXPECT_EQ(same["update_available"], false);
    ASSERT_EQ(publisher.requests().size(), 2u);
    // Both requests were for the manifest and never for the build's /dl address.
    for (const auto& request : publisher.requests()) EXPECT_EQ(request.path, "/releases.json");
}

// Without a token the route answers 401. With it, a plain-http address that the settings do not
// allow comes back as status 200 with the error as a code.
TEST(UpdateRoute, NeedsTheSessionTokenAndAnswersErrorsAsCodes) {
    testing::TempDir dir;
    RunningApp app(
        testing::test_config(dir.path(), {{"CALVADI_RELEASES_URL", "http://127.0.0.1:1/r"}}),
        TOKEN);
    httplib::Client client("127.0.0.1", app.port());
    const auto refused = client.Post("/updates/check", "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    const Json answer = post_check(app);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "refusing_non_https");
    EXPECT_EQ(answer["update_available"], false);
}

}  // namespace
}  // namespace calvadi::server
