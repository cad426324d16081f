// The alert runtime: everything that runs while live alerts are on. One receiver and one thread
// per watched region, each region's receiver state, the last alert per region, the alerts in
// force and a bounded history of what arrived. Request threads call it while receiver threads
// hand it alerts; one mutex guards all of it, and the readers return copies.
//
//   AlertRuntime runtime(config.alerts);
//   Json result = runtime.watch(" us-ca");       // {"ok": true, "regions_allowed": 12, ...}
//   std::vector<Json> in_force = runtime.active("US-CA");
//   runtime.unwatch("US-CA");                    // returns at once; the thread is joined later
//
// A stopped receiver's thread is not waited for by unwatch: it is joined once it has ended, and
// the destructor stops and joins every thread that is left.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alerts/receiver_options.h"
#include "config/config.h"

namespace calvadi::alerts {

// What the runtime runs for one region: the feed poller or the stream receiver, or a stand-in.
class AlertSource {
  public:
    virtual ~AlertSource() = default;
    // Receives until stop(); runs on the region's own thread.
    virtual void run() = 0;
    // Ends run() soon; safe from any thread.
    virtual void stop() = 0;
};

// Makes the source for `region`, handing each accepted alert record to `on_alert` and keeping
// `state` up to date. May throw; the watch is then refused with the message.
using AlertSourceFactory = std::function<std::unique_ptr<AlertSource>(
    const std::string& region, AlertCallback on_alert, std::shared_ptr<ReceiverState> state)>;

struct AlertRuntimeOptions {
    // The receivers' time constants; the poll interval is taken from the settings.
    ReceiverTiming timing{};
    // A certificate authority the receivers trust besides the system's (a local test service).
    std::string ca_file{};
    // Makes each region's source; the poller or stream receiver the settings choose when empty.
    AlertSourceFactory make_source{};
    // The wall clock in epoch seconds, which decides what is still in force.
    std::function<double()> now{};
};

// A region code trimmed and in upper case.
std::string normalise_region(std::string_view region);

// A received alert: its record, and the record's compact JSON text written once on arrival.
// Alerts never change once received, so the runtime and every reader share one copy: 200 alerts
// in force are some 200 KB that a request need neither copy nor write out again.
struct ReceivedAlert {
    Json record;
    std::string compact;
};
using AlertRecord = std::shared_ptr<const ReceivedAlert>;

class AlertRuntime {
  public:
    explicit AlertRuntime(config::AlertSettings settings, AlertRuntimeOptions options = {});
    // Stops every receiver and joins every thread.
    ~AlertRuntime();
    AlertRuntime(const AlertRuntime&) = delete;
    AlertRuntime& operator=(const AlertRuntime&) = delete;

    // Starts receiving for a region. Refusals come back as {"ok": false, "error": ...}.
    Json watch(std::string_view region);
    // Stops receiving for a region without waiting for its thread; ok also when not watched.
    Json unwatch(std::string_view region);
    void stop_all();

    // The alerts in force, for one region or all, most severe first, then the soonest to expire.
    std::vector<AlertRecord> active(std::optional<std::string_view> region = std::nullopt);
    // The alert in force with that id; null when none is.
    AlertRecord find(std::string_view id);
    // {"enabled", "regions", "states", "live", "regions_allowed", "regions_watched"}.
    Json snapshot();
    // The received alerts as {"region", "event"}, newest first.
    std::vector<Json> history();

  private:
    struct Watched {
        std::shared_ptr<AlertSource> source;
        std::shared_ptr<ReceiverState> state;
        std::thread thread;
        std::uint64_t generation = 0;
    };
    // A stopped receiver whose thread may still be running; the thread holds a share of the
    // source until run() has returned.
    struct Retired {
        std::shared_ptr<AlertSource> source;
        std::thread thread;
    };

    std::int64_t allowance() const;
    Json counts(Json result) const;  // adds regions_allowed and regions_watched; mutex held
    std::unique_ptr<AlertSource> make_default_source(const std::string& region,
                                                     AlertCallback on_alert,
                                                     std::shared_ptr<ReceiverState> state) const;
    void on_alert(const std::string& region, std::uint64_t generation, const Json& record);
    void prune();  // mutex held
    void join_ended();

    const config::AlertSettings settings_;
    const AlertRuntimeOptions options_;

    std::mutex mutex_;  // guards everything below
    std::map<std::string, Watched> watched_;
    std::map<std::string, AlertRecord> live_;
    std::map<std::string, AlertRecord> active_;
    std::deque<Json> history_;
    std::vector<Retired> retired_;
    std::uint64_t next_generation_ = 1;
};

}  // namespace calvadi::alerts
