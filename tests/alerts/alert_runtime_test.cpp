// The alert runtime with stand-in sources that hand it records on its own threads, and with the
// real receivers against the signed alert service stand-in on loopback; times in milliseconds.
#include "alerts/alert_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/signed_alert_service.h"
#include "support/test_support.h"

namespace calvadi::alerts {
namespace {

using namespace std::chrono_literals;
using testing::SignedAlertService;

// Tests AlertRuntime's region watching, active-alert ordering, expiry and replacement, bounded
// history and its behaviour across threads. Most tests give the runtime a source factory from
// StandIns, whose sources call back with scripted records on the runtime's threads, plus a clock
// read from an atomic that the test sets. The test can also call a region's latest callback
// directly to deliver records. Records carry an id, a region, a level and a numeric expiry in
// epoch seconds. The last test runs the real receivers over HTTPS against SignedAlertService, for
// both SSE and polling.
constexpr double NOW = 1'800'000'000;  // the stand-in clock's start, epoch seconds

using testing::eventually;

// The defaults give a level-3 record that expires one hour after NOW.
Json record(const std::string& id, const std::string& region, int level = 3,
            double expires_ts = NOW + 3600, const std::string& expires = "later") {
    return {{"id", id},
            {"region_channel", region},
            {"_level", level},
            {"_expires_ts", expires_ts},
            {"expires", expires}};
}

std::vector<std::string> ids(const std::vector<AlertRecord>& records) {
    std::vector<std::string> out;
    for (const AlertRecord& r : records) out.push_back(r->record.value("id", std::string()));
    return out;
}

// Each history entry holds its record under "event", with the region beside it.
std::vector<std::string> history_ids(const std::vector<Json>& entries) {
    std::vector<std::string> out;
    for (const Json& e : entries) out.push_back(e["event"].value("id", std::string()));
    return out;
}

// A source that hands on its script when it runs, then waits for stop(); `hold` keeps run()
// going after stop() until released, like a receiver finishing a request in flight.
class StandIn : public AlertSource {
  public:
    StandIn(AlertCallback on_alert, std::vector<Json> script, bool hold)
        : on_alert_(std::move(on_alert)), script_(std::move(script)), hold_(hold) {}
    // Delivers the whole script synchronously on the runtime's thread and then blocks. It returns
    // only once it is stopped and not held, so a held source keeps its thread alive after stop().
    void run() override {
        for (const Json& r : script_) on_alert_(r);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ && !hold_; });
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }

  private:
    AlertCallback on_alert_;
    std::vector<Json> script_;
    std::mutex mutex_;  // guards stopped_ and hold_
    std::condition_variable changed_;
    bool stopped_ = false;
    bool hold_;
};

// Makes stand-ins and keeps each region's latest callback and source, as the test's handle on
// the runtime's receiving side.
class StandIns {
  public:
    std::map<std::string, std::vector<Json>> scripts;
    bool hold = false;

    // The factory ignores the ReceiverState and overwrites any earlier callback and source for the
    // region, so callback(region) always reaches the newest receiver; made_ counts how many
    // sources the runtime asked for.
    AlertSourceFactory factory() {
        return [this](const std::string& region, AlertCallback on_alert,
                      std::shared_ptr<ReceiverState>) {
            auto source = std::make_unique<StandIn>(on_alert, scripts[region], hold);
            std::lock_guard lock(mutex_);
            callbacks_[region] = std::move(on_alert);
            sources_[region] = source.get();
            ++made_;
            return source;
        };
    }
    AlertCallback callback(const std::string& region) {
        std::lock_guard lock(mutex_);
        // at() throws if the runtime never made a source for the region.
        return callbacks_.at(region);
    }
    StandIn* source(const std::string& region) {
        std::lock_guard lock(mutex_);
        return sources_.at(region);
    }
    int made() {
        std::lock_guard lock(mutex_);
        return made_;
    }

  private:
    std::mutex mutex_;  // guards the maps and the count
    std::map<std::string, AlertCallback> callbacks_;
    std::map<std::string, StandIn*> sources_;
    int made_ = 0;
};

config::AlertSettings settings(std::int64_t max_regions = 12, std::int64_t history = 200) {
    config::AlertSettings s;
    s.base_url = "https://alerts.example";
    s.max_regions = max_regions;
    s.history = history;
    return s;
}

// The stand-ins, a clock the test moves, and the runtime over both.
struct Fixture {
    StandIns stand_ins;
    // The value is atomic because the runtime can read the clock on its threads while the test
    // changes it.
    std::atomic<double> clock{NOW};
    std::unique_ptr<AlertRuntime> runtime;

    explicit Fixture(config::AlertSettings s = settings()) {
        runtime = std::make_unique<AlertRuntime>(
            std::move(s), AlertRuntimeOptions{.make_source = stand_ins.factory(),
                                              .now = [this] { return clock.load(); }});
    }
    // Calls the callback directly on the test thread, outside any source's script.
    void deliver(const std::string& region, const Json& r) { stand_ins.callback(region)(r); }
};

TEST(AlertRuntime, WatchAnswersInTurn) {
    // A limit of two regions means the third distinct region hits region_limit.
    Fixture f(settings(2));
    struct Step {
        const char* region;
        Json expected;
    };
    // Region input is trimmed and upper-cased, so " us-ca " and "US-CA" name one region and the
    // second call reports already. Blank input, words, slashes and a four-letter subdivision are
    // rejected before the limit is checked. After US-CA and FR are watched, DE exceeds the limit
    // of 2.
    const std::vector<Step> steps = {
        {" us-ca ", {{"ok", true}, {"regions_allowed", 2}, {"regions_watched", 1}}},
        {"US-CA",
         {{"ok", true}, {"already", true}, {"regions_allowed", 2}, {"regions_watched", 1}}},
        {"  ", {{"ok", false}, {"error", "no region given"}}},
        {"california", {{"ok", false}, {"error", "not a region code"}}},
        {"us/ca", {{"ok", false}, {"error", "not a region code"}}},
        {"US-ABCD", {{"ok", false}, {"error", "not a region code"}}},
        {"fr", {{"ok", true}, {"regions_allowed", 2}, {"regions_watched", 2}}},
        {"DE",
         {{"ok", false},
          {"error", "region_limit"},
          {"regions_allowed", 2},
          {"regions_watched", 2}}},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(f.runtime->watch(step.region), step.expected) << "'" << step.region << "'";
    }
    // Only the two accepted watches made sources; the already-watched, rejected and over-limit
    // calls made none.
    EXPECT_EQ(f.stand_ins.made(), 2);
    const Json status = f.runtime->snapshot();
    // The regions are listed in sorted order.
    EXPECT_EQ(status["regions"], Json({"FR", "US-CA"}));
    EXPECT_TRUE(status["enabled"]);
    // The sources here never touch the ReceiverState, so the region is reported as not connected.
    EXPECT_EQ(status["states"]["US-CA"]["connected"], false);

    EXPECT_EQ(f.runtime->unwatch(" fr"),
              Json({{"ok", true}, {"regions_allowed", 2}, {"regions_watched", 1}}));
    EXPECT_EQ(f.runtime->unwatch("FR"),  // not watched: still ok
              Json({{"ok", true}, {"regions_allowed", 2}, {"regions_watched", 1}}));
    // After FR is unwatched only one region remains, so DE now fits under the limit.
    EXPECT_TRUE(f.runtime->watch("DE")["ok"]);
}

TEST(AlertRuntime, PlainHttpNeedsThePermissionAndStartsNothingWithout) {
    struct Case {
        const char* base_url;
        bool allow_http;
        bool ok;
    };
    // The scheme check ignores case: upper-case HTTP is still refused without allow_http, and
    // upper-case HTTPS is accepted. A refused URL leaves the runtime disabled with no source made.
    for (const Case c :
         {Case{"http://127.0.0.1:9", false, false}, Case{"HTTP://alerts.example", false, false},
          Case{"http://127.0.0.1:9", true, true}, Case{"HTTPS://alerts.example", false, true}}) {
        config::AlertSettings s = settings();
        s.base_url = c.base_url;
        s.allow_http = c.allow_http;
        Fixture f(s);
        const Json result = f.runtime->watch("US");
        EXPECT_EQ(result["ok"], c.ok) << c.base_url;
        if (!c.ok) {
            EXPECT_EQ(result, Json({{"ok", false},
                                    {"error",
                                     "refusing non-HTTPS alert URL (set "
                                     "CALVADI_ALERT_ALLOW_HTTP=1 for a local mock)"}}));
            EXPECT_EQ(f.stand_ins.made(), 0);
            EXPECT_FALSE(f.runtime->snapshot()["enabled"]);
        }
    }
}

TEST(AlertRuntime, ActiveListsMostSevereFirstThenSoonestExpiryThenText) {
    Fixture f;
    f.runtime->watch("US-CA");
    f.runtime->watch("FR");
    // 12:00-08:00 is 20:00Z: later than 13:00Z though its text sorts first.
    const double at_13z = NOW + 3600, at_20z = NOW + 8 * 3600;
    f.deliver("US-CA", record("minor", "US-CA", 3));
    f.deliver("US-CA", record("west", "US-CA", 5, at_20z, "2026-12-16T12:00:00-08:00"));
    f.deliver("US-CA", record("utc", "US-CA", 5, at_13z, "2026-12-16T13:00:00Z"));
    f.deliver("US-CA", record("paris", "US-CA", 5, at_13z, "2026-12-16T14:00:00+01:00"));
    f.deliver("FR", record("fr", "FR", 4));

    struct Case {
        std::optional<std::string_view> region;
        std::vector<std::string> expected;
    };
    // The order is level descending, then numeric expiry ascending, then expiry text. utc and
    // paris share level 5 and at_13z, so their text decides; west is level 5 but expires later;
    // minor, at level 3, comes last. The all-regions list places fr, at level 4, between west and
    // minor. The filter is normalized the same way as watch, and an unwatched region gives an
    // empty list.
    for (const Case& c :
         {Case{"US-CA", {"utc", "paris", "west", "minor"}},
          Case{" us-ca", {"utc", "paris", "west", "minor"}}, Case{"FR", {"fr"}}, Case{"DE", {}},
          Case{std::nullopt, {"utc", "paris", "west", "fr", "minor"}}}) {
        EXPECT_EQ(ids(f.runtime->active(c.region)), c.expected) << c.region.value_or("(all)");
    }
}

TEST(AlertRuntime, SupersededAndExpiredAlertsLeaveTheActiveSet) {
    Fixture f;
    f.runtime->watch("US");
    // first expires at NOW + 60 and second at NOW + 120; because second supersedes first, only
    // second stays active and find no longer returns first.
    f.deliver("US", record("first", "US", 4, NOW + 60));
    Json replacement = record("second", "US", 4, NOW + 120);
    replacement["supersedes"] = "first";
    f.deliver("US", replacement);
    EXPECT_EQ(ids(f.runtime->active()), std::vector<std::string>{"second"});
    EXPECT_FALSE(f.runtime->find("first"));
    ASSERT_TRUE(f.runtime->find("second"));

    f.clock = NOW + 120;  // in force until, not at, its expiry
    EXPECT_TRUE(f.runtime->active().empty());
    EXPECT_FALSE(f.runtime->find("second"));
    // What arrived stays in the live entry and the history.
    EXPECT_EQ(f.runtime->snapshot()["live"]["US"]["id"], "second");
    EXPECT_EQ(history_ids(f.runtime->history()), (std::vector<std::string>{"second", "first"}));

    // An already expired alert, or one whose expiry cannot be read, is never listed.
    Json unreadable = record("unreadable", "US");
    unreadable.erase("_expires_ts");
    unreadable["expires"] = "soon";
    f.deliver("US", unreadable);
    f.deliver("US", record("expired", "US", 4, NOW - 1));
    EXPECT_TRUE(f.runtime->active().empty());
    // Both records still enter the history, making four entries in all.
    EXPECT_EQ(f.runtime->history().size(), 4u);
}

TEST(AlertRuntime, HistoryKeepsTheNewestFirstUpToItsCapacity) {
    // With five arrivals, a to e, the history keeps only the newest entries up to its capacity,
    // newest first: capacity 1 gives e, and capacity 3 gives e, d, c.
    for (const std::int64_t capacity : {1, 3}) {
        Fixture f(settings(12, capacity));
        f.runtime->watch("US");
        for (const char* id : {"a", "b", "c", "d", "e"}) f.deliver("US", record(id, "US"));
        const std::vector<std::string> newest = {"e", "d", "c"};
        EXPECT_EQ(history_ids(f.runtime->history()),
                  std::vector<std::string>(newest.begin(), newest.begin() + capacity));
        EXPECT_EQ(f.runtime->history()[0]["region"], "US");
    }
}

TEST(AlertRuntime, AStaleCallbackAfterUnwatchIsDropped) {
    Fixture f;
    f.runtime->watch("US-CA");
    // The callback captured before unwatch belongs to the removed receiver. Records passed through
    // it must leave no trace, even after the region is watched again and a new callback replaces
    // it.
    const AlertCallback old = f.stand_ins.callback("US-CA");
    f.runtime->unwatch("US-CA");
    old(record("late", "US-CA"));
    Json status = f.runtime->snapshot();
    EXPECT_TRUE(status["live"].empty());
    EXPECT_EQ(status["regions"], Json::array());
    EXPECT_TRUE(f.runtime->active().empty());
    EXPECT_TRUE(f.runtime->history().empty());

    // Watched again: the new receiver's alerts count, the old one's still do not.
    f.runtime->watch("US-CA");
    old(record("late", "US-CA"));
    f.deliver("US-CA", record("fresh", "US-CA"));
    EXPECT_EQ(ids(f.runtime->active()), std::vector<std::string>{"fresh"});
    EXPECT_EQ(f.runtime->snapshot()["live"]["US-CA"]["id"], "fresh");
}

TEST(AlertRuntime, UnwatchDoesNotWaitForTheReceiversThread) {
    Fixture f;
    f.stand_ins.hold = true;  // run() goes on after stop() until released
    f.runtime->watch("US");
    StandIn* held = f.stand_ins.source("US");
    // Unwatch must return without waiting for the held source's thread. Both calls must finish
    // within 200 ms, and a second source is made while the first still runs.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(f.runtime->unwatch("US")["ok"]);
    EXPECT_TRUE(f.runtime->watch("US")["ok"]);  // a new receiver while the old one still runs
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(f.stand_ins.made(), 2);
    // Releasing both sources lets their run() return, so the runtime can be destroyed at the end
    // of the test.
    held->release();
    f.stand_ins.source("US")->release();
}

TEST(AlertRuntime, ManyReceiversAndReadersLoseAndDoubleNothing) {
    // Each of the 12 regions scripts 200 records, with levels cycling from 1 to 5 and distinct
    // expiries; the history capacity is 200, so the 2,400 arrivals overflow the history twelve
    // times over.
    constexpr int regions = 12, per_region = 200, capacity = 200;
    StandIns stand_ins;
    std::vector<std::string> codes;
    for (int r = 0; r < regions; ++r) {
        const std::string code = "US-R" + std::to_string(r);
        codes.push_back(code);
        for (int i = 0; i < per_region; ++i) {
            stand_ins.scripts[code].push_back(
                record(code + "/" + std::to_string(i), code, 1 + i % 5, NOW + 3600 + i));
        }
    }
    auto runtime = std::make_unique<AlertRuntime>(
        settings(regions, capacity),
        AlertRuntimeOptions{.make_source = stand_ins.factory(), .now = [] { return NOW; }});

    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    // Four readers call every query in a loop while the records are delivered; the history bound
    // must hold at every read.
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                runtime->active();
                runtime->snapshot();
                EXPECT_LE(runtime->history().size(), std::size_t{capacity});
                runtime->find("US-R3/7");
            }
        });
    }
    for (const std::string& code : codes) ASSERT_TRUE(runtime->watch(code)["ok"]);
    // Waits until all 2,400 records are active.
    ASSERT_TRUE(
        eventually([&] { return runtime->active().size() == std::size_t{regions * per_region}; }));
    done = true;
    for (std::thread& reader : readers) reader.join();

    const std::vector<AlertRecord> all = runtime->active();
    const std::vector<std::string> all_ids = ids(all);
    // No id may appear twice in the active set.
    EXPECT_EQ(std::set<std::string>(all_ids.begin(), all_ids.end()).size(), all_ids.size());
    const Json status = runtime->snapshot();
    for (const std::string& code : codes) {
        EXPECT_EQ(runtime->active(code).size(), std::size_t{per_region});
        // Each region's live entry must be its last scripted record, index 199.
        EXPECT_EQ(status["live"][code]["id"], code + "/" + std::to_string(per_region - 1));
    }
    // The history is the last `capacity` arrivals: each region's in its order, none twice.
    const std::vector<Json> history = runtime->history();
    ASSERT_EQ(history.size(), std::size_t{capacity});
    std::map<std::string, int> previous;
    std::set<std::string> seen;
    // Walking from oldest to newest, each id must appear only once and each region's indices must
    // rise, because a single source delivers its script in order.
    for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
        const std::string id = (*entry)["event"]["id"];
        EXPECT_TRUE(seen.insert(id).second) << id;
        const std::string region = (*entry)["region"];
        const int index = std::stoi(id.substr(id.find('/') + 1));
        if (previous.contains(region)) {
            EXPECT_GT(index, previous[region]);
        }
        previous[region] = index;
    }
    // Destroying the runtime stops all 12 sources, and this must take less than a second.
    const auto stopping = std::chrono::steady_clock::now();
    runtime.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1000ms);
}

TEST(AlertRuntime, RunsTheRealReceiversAndStopsThemWithinASecond) {
    for (const char* transport : {"sse", "poll"}) {
        // The service uses HTTPS with a 50 ms keepalive. The runtime is given its CA file and root
        // public key, and the short poll and backoff timings keep each transport's run brief.
        SignedAlertService service({.https = true, .keepalive_interval = 50ms});
        service.publish("US-CA", {{"severity", "Extreme"}});
        config::AlertSettings s = settings();
        s.base_url = service.base_url();
        s.transport = transport;
        s.poll_s = 0.05;
        s.pubkey_hex = service.root_public_hex();
        AlertRuntimeOptions options{.ca_file = service.ca_file()};
        options.timing.poll_least_interval = 50ms;
        options.timing.stream_first_backoff = 10ms;
        auto runtime = std::make_unique<AlertRuntime>(s, options);

        ASSERT_TRUE(runtime->watch(" us-ca")["ok"]) << transport;
        ASSERT_TRUE(eventually([&] { return runtime->active("US-CA").size() == 1; })) << transport;
        // A second publish must give two accepted events and sequence 2 in the live entry, while
        // the first active record listed still carries the Extreme severity.
        service.publish("US-CA");
        ASSERT_TRUE(eventually([&] { return runtime->history().size() == 2; })) << transport;
        const Json status = runtime->snapshot();
        EXPECT_EQ(status["states"]["US-CA"]["events_accepted"], 2) << transport;
        EXPECT_EQ(status["live"]["US-CA"]["seq"], 2) << transport;
        EXPECT_EQ(runtime->active("US-CA")[0]->record["severity"], "Extreme") << transport;

        const auto stopping = std::chrono::steady_clock::now();
        runtime.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1000ms) << transport;
    }
}

}  // namespace
}  // namespace calvadi::alerts
