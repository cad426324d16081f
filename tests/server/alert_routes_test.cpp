// The alert routes over real HTTP: a real application on loopback, its receivers on the signed
// alert service stand-in over plain http (allowed by configuration, as in a source run).
#include "server/alert_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/files.h"
#include "server/app.h"
#include "support/running_app.h"
#include "support/signed_alert_service.h"
#include "support/test_support.h"

namespace calvadi::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using testing::RunningApp;
using testing::SignedAlertService;
using testing::TempDir;

// Only the playbook test points CALVADI_EMERGENCY_DIR here. The other tests start without it, and
// PlaybookWithoutAnIndexSaysSo relies on that to get index_unavailable.
const fs::path DEFAULT_CORPUS = fs::path(CALVADI_SOURCE_DIR) / "data/emergency/memory";
// Passed to every RunningApp and sent by each helper as X-Calvadi-Token, so helpers and app agree
// on one value.
constexpr const char* TOKEN = "tok";

// Each test gets its own alert service and temporary folder; start() builds an app whose receivers
// are aimed at that service, and the static helpers talk to the app over loopback HTTP.
class AlertRoutes : public ::testing::Test {
  protected:
    // Points the app's receivers at service_: its base URL, plain http allowed, the SSE transport,
    // and the service's root public key in hex.
    std::map<std::string, std::string> alert_env() const {
        return {{"CALVADI_ALERT_BASE", service_.base_url()},
                {"CALVADI_ALERT_ALLOW_HTTP", "1"},
                {"CALVADI_ALERT_TRANSPORT", "sse"},
                {"CALVADI_ALERT_PUBKEY", service_.root_public_hex()}};
    }
    // std::map::merge moves only keys that env does not already hold, so a test's own value for
    // one of these names overrides alert_env(); other names, such as CALVADI_EMERGENCY_DIR, are
    // just added.
    std::unique_ptr<RunningApp> start(std::map<std::string, std::string> env = {}) {
        env.merge(alert_env());
        return std::make_unique<RunningApp>(testing::test_config(dir_.path(), env), TOKEN);
    }
    // Lives under the temporary folder's user directory: persist_regions seeds it before a start,
    // and persisted() reads back what the routes wrote.
    fs::path settings_file() const { return dir_.path() / "user" / "settings.json"; }
    // Writes lang "en" beside alert_regions so tests can check that a route rewriting the regions
    // leaves other settings in place.
    void persist_regions(const Json& regions) const {
        fs::create_directories(settings_file().parent_path());
        write_file_atomic(settings_file(), Json({{"lang", "en"}, {"alert_regions", regions}}).dump());
    }
    // Loads through a new SettingsStore on each call, so it reflects the latest write on disk.
    Json persisted() const { return config::SettingsStore(settings_file()).load(); }

    // Sends a GET with the token, expects a 200 reply and returns the body parsed as JSON.
    static Json get(RunningApp& app, const std::string& path) {
        httplib::Client client("127.0.0.1", app.port());
        const auto result = client.Get(path, {{"X-Calvadi-Token", TOKEN}});
        EXPECT_TRUE(result) << path;
        EXPECT_EQ(result->status, 200) << path;
        return Json::parse(result->body);
    }
    // Returns the raw result without checking its status, for requests that are expected to fail,
    // such as those answered with 422.
    static httplib::Result post_raw(RunningApp& app, const std::string& path, const Json& body) {
        httplib::Client client("127.0.0.1", app.port());
        return client.Post(path, {{"X-Calvadi-Token", TOKEN}}, body.dump(), "application/json");
    }
    // Expects 200 even for route-level refusals, which arrive as JSON with ok false or an error
    // key rather than as an error status.
    static Json post(RunningApp& app, const std::string& path, const Json& body) {
        const auto result = post_raw(app, path, body);
        EXPECT_TRUE(result) << path;
        EXPECT_EQ(result->status, 200) << path << " " << result->body;
        return Json::parse(result->body);
    }

    // Records each request it receives; tests read requests() to tell whether the app ever
    // connected to it.
    SignedAlertService service_;
    TempDir dir_;
};

// Until something creates the alert runtime, the routes answer from defaults: saved regions are
// not watched, 12 regions are allowed, and none are watched. Unwatch still edits the saved list,
// and nothing makes a request to the service.
TEST_F(AlertRoutes, BeforeAnyWatchEveryRouteAnswersWithoutMakingTheRuntime) {
    persist_regions({"US-CA", "DE"});  // persisted, but not resumed: this app never started them
    auto app = start();
    EXPECT_EQ(get(*app, "/alerts"), Json({{"enabled", false},
                                           {"regions", Json::array()},
                                           {"states", Json::object()},
                                           {"live", Json::object()},
                                           {"regions_allowed", 12},
                                           {"regions_watched", 0}}));
    EXPECT_EQ(get(*app, "/alerts/history"), Json({{"events", Json::array()}}));
    EXPECT_EQ(get(*app, "/alerts/active?region=US-CA"),
              Json({{"events", Json::array()}, {"enabled", false}}));
    // Without a runtime, playbook answers alerts_off with status 200 before looking at the id.
    EXPECT_EQ(post(*app, "/alerts/playbook", {{"id", "x"}, {"location", "52.5,13.4"}}),
              Json({{"error", "alerts_off"}}));
    // Unwatching answers what a runtime watching nothing answers, and forgets the region.
    EXPECT_EQ(post(*app, "/alerts/unwatch", {{"region", " us-ca"}}),
              Json({{"ok", true}, {"regions_allowed", 12}, {"regions_watched", 0}}));
    // A region that trims to nothing is refused, and the saved list stays as it is.
    EXPECT_EQ(post(*app, "/alerts/unwatch", {{"region", "  "}}),
              Json({{"ok", false}, {"error", "no region given"}}));
    // " us-ca" was trimmed and uppercased to match the saved "US-CA", so only DE is left, and lang
    // survives the rewrite.
    EXPECT_EQ(persisted()["alert_regions"], Json({"DE"}));
    EXPECT_EQ(persisted()["lang"], "en");
    // A watch body with no region, and a playbook location that is a number instead of a string,
    // are rejected with 422, not answered as JSON errors.
    EXPECT_EQ(post_raw(*app, "/alerts/watch", Json::object())->status, 422);
    EXPECT_EQ(post_raw(*app, "/alerts/playbook", {{"id", "x"}, {"location", 5}})->status, 422);

    // None of the calls above created the runtime or reached the service.
    EXPECT_EQ(app->app().existing_alert_runtime(), nullptr);
    EXPECT_TRUE(service_.requests().empty());
}

// The first watch creates the runtime even when its region is refused. A region watched twice is
// stored once, and an event the service publishes shows up in active, history and the state view.
TEST_F(AlertRoutes, WatchPersistsAcceptedRegionsOnceAndServesWhatArrives) {
    auto app = start();
    const Json refused = post(*app, "/alerts/watch", {{"region", "no such region!"}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "not a region code");
    // The runtime exists now, watching nothing.
    EXPECT_EQ(get(*app, "/alerts/active"), Json({{"events", Json::array()}, {"enabled", true}}));
    // Trimmed and uppercased, so the later "US-CA" reports already and the saved list holds a
    // single entry.
    const Json first = post(*app, "/alerts/watch", {{"region", " us-ca "}});
    EXPECT_EQ(first["ok"], true) << first;
    const Json again = post(*app, "/alerts/watch", {{"region", "US-CA"}});
    EXPECT_EQ(again["already"], true) << again;
    EXPECT_EQ(persisted()["alert_regions"], Json({"US-CA"}));

    // Delivery comes asynchronously over the stream, so the test polls until exactly one event is
    // active.
    service_.publish("US-CA", {{"severity", "Extreme"}});
    ASSERT_TRUE(testing::eventually(
        [&] { return get(*app, "/alerts/active")["events"].size() == 1; }));
    const Json active = get(*app, "/alerts/active?region=US-CA");
    EXPECT_EQ(active["enabled"], true);
    EXPECT_EQ(active["events"][0]["severity"], "Extreme");
    // Filtering by a region that is not watched gives an empty list while enabled stays true.
    EXPECT_EQ(get(*app, "/alerts/active?region=DE"),
              Json({{"events", Json::array()}, {"enabled", true}}));
    EXPECT_EQ(get(*app, "/alerts/history")["events"].size(), 1u);
    const Json state = get(*app, "/alerts");
    EXPECT_EQ(state["enabled"], true);
    EXPECT_EQ(state["regions"], Json({"US-CA"}));
    EXPECT_EQ(state["live"]["US-CA"]["severity"], "Extreme");

    // A region never watched: the runtime's ordinary answer; then none left watched.
    EXPECT_EQ(post(*app, "/alerts/unwatch", {{"region", "DE"}}),
              Json({{"ok", true}, {"regions_allowed", 12}, {"regions_watched", 1}}));
    // Unwatching in another case still removes US-CA, leaving 0 watched and an empty list on disk
    // and in /alerts.
    EXPECT_EQ(post(*app, "/alerts/unwatch", {{"region", "us-ca"}})["regions_watched"], 0);
    EXPECT_EQ(persisted()["alert_regions"], Json::array());
    EXPECT_EQ(get(*app, "/alerts")["regions"], Json::array());
}

// With the corpus loaded, playbook maps an active alert to a level and a playbook. Whether
// location is absent, given or null does not change the answer, and the location is never written
// to the log.
TEST_F(AlertRoutes, PlaybookBindsAnAlertInForceWhereverTheUserIs) {
    auto app = start({{"CALVADI_EMERGENCY_DIR", DEFAULT_CORPUS.string()}});
    ASSERT_EQ(post(*app, "/alerts/watch", {{"region", "US-OK"}})["ok"], true);
    const auto published = service_.publish(
        "US-OK", {{"event", "Tornado Warning"}, {"severity", "Extreme"}, {"urgency", "Immediate"},
                  {"certainty", "Observed"}});
    // Set inside the polling lambda once the first event arrives, so the playbook calls use the id
    // the app assigned.
    std::string id;
    ASSERT_TRUE(testing::eventually([&] {
        const Json events = get(*app, "/alerts/active")["events"];
        if (events.empty()) return false;
        id = events[0]["id"].get<std::string>();
        return true;
    }));

    const std::string location = "47.1234,-97.5678";
    ::testing::internal::CaptureStderr();
    const Json without = post(*app, "/alerts/playbook", {{"id", id}});
    const Json with = post(*app, "/alerts/playbook", {{"id", id}, {"location", location}});
    const Json null_location = post(*app, "/alerts/playbook", {{"id", id}, {"location", nullptr}});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Stderr was captured across all three calls, so the coordinates must not show up in any log
    // line they produced.
    EXPECT_EQ(logged.find("47.1234"), std::string::npos) << logged;

    EXPECT_EQ(without, with);
    EXPECT_EQ(without, null_location);
    EXPECT_EQ(with["id"], id);
    EXPECT_EQ(with["event"], "Tornado Warning");
    // For a Tornado Warning published with these fields, the app answers level 5 and the Tornado
    // playbook.
    EXPECT_EQ(with["level"], 5);
    EXPECT_EQ(with["playbook"], "Tornado");
    EXPECT_FALSE(with["guidance"].empty());
    // An id with no active alert answers not_active and echoes the id.
    EXPECT_EQ(post(*app, "/alerts/playbook", {{"id", "gone"}}),
              Json({{"error", "not_active"}, {"id", "gone"}}));
}

// Started without CALVADI_EMERGENCY_DIR, so even a live alert gets index_unavailable.
TEST_F(AlertRoutes, PlaybookWithoutAnIndexSaysSo) {
    auto app = start();
    ASSERT_EQ(post(*app, "/alerts/watch", {{"region", "US-CA"}})["ok"], true);
    // Published with no fields, since only the assigned id is needed.
    service_.publish("US-CA");
    std::string id;
    ASSERT_TRUE(testing::eventually([&] {
        const Json events = get(*app, "/alerts/active")["events"];
        if (!events.empty()) id = events[0]["id"].get<std::string>();
        return !id.empty();
    }));
    EXPECT_EQ(post(*app, "/alerts/playbook", {{"id", id}}), Json({{"error", "index_unavailable"}}));
}

// Regions watched by one app are saved, but the next app watches them only after
// resume_alert_subscriptions runs on it.
TEST_F(AlertRoutes, PersistedRegionsAreResumedByTheNextStart) {
    {
        auto first = start();
        ASSERT_EQ(post(*first, "/alerts/watch", {{"region", "us-ca"}})["ok"], true);
        ASSERT_EQ(post(*first, "/alerts/watch", {{"region", "de"}})["ok"], true);
    }
    // Drops the first app's requests so the check below counts only the second app's streams.
    service_.clear_requests();
    auto second = start();
    // Starting alone does not resume anything; the resume call is what creates the runtime.
    EXPECT_EQ(second->app().existing_alert_runtime(), nullptr);
    resume_alert_subscriptions(second->app());
    ASSERT_NE(second->app().existing_alert_runtime(), nullptr);
    // Both regions come back uppercased and in sorted order, whatever case and order they were
    // watched in.
    EXPECT_EQ(get(*second, "/alerts")["regions"], Json({"DE", "US-CA"}));
    EXPECT_EQ(get(*second, "/subscriptions")["alerts_watching"], Json({"DE", "US-CA"}));
    // One /stream request per region; two distinct queries show that each region was asked for
    // separately.
    EXPECT_TRUE(testing::eventually([&] {
        std::set<std::string> asked;
        for (const auto& request : service_.requests()) {
            if (request.path == "/stream") asked.insert(request.query);
        }
        return asked.size() == 2;
    }));
}

// A saved list holding only a blank string and a number has no usable region, so resume neither
// creates the runtime nor contacts the service.
TEST_F(AlertRoutes, NothingPersistedMeansNoAlertComponent) {
    persist_regions(Json::array({" ", 7}));
    auto app = start();
    resume_alert_subscriptions(app->app());
    EXPECT_EQ(app->app().existing_alert_runtime(), nullptr);
    EXPECT_TRUE(service_.requests().empty());
}

// The real program: asking for help, a usage error or a busy port must not start receivers.
TEST_F(AlertRoutes, TheProgramOpensNoAlertConnectionBeforeItServes) {
    persist_regions({"US-CA", "DE"});
    // Environment for the child program: data under the temporary folder, a venv path that does
    // not exist, and CALVADI_API_TOKEN given as nullopt instead of a string; the alert variables
    // are copied in next.
    std::map<std::string, std::optional<std::string>> env = {
        {"CALVADI_DATA_DIR", (dir_.path() / "user").string()},
        {"CALVADI_VENV", (dir_.path() / "no-venv").string()},
        {"CALVADI_NO_REEXEC", "1"},
        {"CALVADI_LOG_LEVEL", "info"},
        {"CALVADI_API_TOKEN", std::nullopt},
    };
    for (const auto& [name, value] : alert_env()) env[name] = value;

    // Bound but never listening, this server keeps its loopback port taken, so the third run
    // cannot serve on it.
    httplib::Server busy;
    const int busy_port = busy.bind_to_any_port("127.0.0.1");
    ASSERT_GT(busy_port, 0);
    // Three runs that must end without serving: asking for help, an unknown flag, and a port that
    // is already taken.
    const std::vector<std::vector<std::string>> runs = {
        {"--help"}, {"--bogus"}, {"--server-only", "--port", std::to_string(busy_port)}};
    for (const auto& arguments : runs) {
        std::vector<std::string> argv{testing::calvadi_binary().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        testing::ChildProcess child(argv, env);
        // Each run must exit within 60 seconds; a run that went on serving would fail here.
        EXPECT_TRUE(child.wait(60s).has_value()) << arguments[0];
        // The program may end before a receiver thread connects: its log tells what it started.
        const std::string log = child.error_output();
        EXPECT_EQ(log.find("alerts:"), std::string::npos) << arguments[0] << ": " << log;
    }
    std::this_thread::sleep_for(200ms);  // a receiver thread left behind would have asked by now
    EXPECT_TRUE(service_.requests().empty());

    // The same folder served: the regions are resumed.
    testing::ChildProcess served(
        {testing::calvadi_binary().string(), "--server-only", "--port", "0"}, env);
    // Waits for the server banner, then for at least two requests to the service from the resumed
    // regions.
    EXPECT_TRUE(served.wait_for_line("Calvadi server", 60s));
    EXPECT_TRUE(testing::eventually([&] { return service_.requests().size() >= 2; }));
    served.terminate();
    // The resume count is read from stderr after the child has been terminated.
    EXPECT_NE(served.error_output().find("alerts: resumed 2 subscription(s)"), std::string::npos)
        << served.error_output();
}

}  // namespace
}  // namespace calvadi::server
