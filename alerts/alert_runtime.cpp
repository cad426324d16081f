/*
 * Runs one receiver thread per watched region, each driving an AlertSource that is either built
 * from the settings (an SSE receiver or a poller) or made by an injected factory. watch starts the
 * source on its own thread. unwatch moves the source and thread into retired_ and stops the source
 * outside the lock. join_ended joins retired threads once the thread's copy of the source is gone,
 * and the destructor joins any that remain. Records arrive through on_alert, tagged with a
 * per-watch generation, and update the latest alert per region, the id-keyed active set and a
 * bounded history, all guarded by one mutex.
 */
#include "alerts/alert_runtime.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "alerts/envelope.h"
#include "alerts/feed_poller.h"
#include "alerts/stream_receiver.h"
#include "base/log.h"
#include "base/text.h"

namespace calvadi::alerts {
namespace {

constexpr const char* NO_REGION = "no region given";
constexpr const char* NOT_A_REGION = "not a region code";
constexpr const char* REGION_LIMIT = "region_limit";
constexpr const char* NOT_HTTPS =
    "refusing non-HTTPS alert URL (set CALVADI_ALERT_ALLOW_HTTP=1 for a local mock)";

// Either receiver, run as a source.
template <class Receiver>
class ReceiverSource : public AlertSource {
  public:
    // Forwards every argument to the wrapped receiver's constructor, so both receiver types are
    // built in place with their own signatures.
    template <class... Args>
    explicit ReceiverSource(Args&&... args) : receiver_(std::forward<Args>(args)...) {}
    void run() override { receiver_.run(); }
    void stop() override { receiver_.stop(); }

  private:
    Receiver receiver_;
};

bool is_https(std::string_view url) {
    const std::string lower = to_lower(url.substr(0, 8));
    return lower == "https://";
}

Json refusal(const char* error) { return Json{{"ok", false}, {"error", error}}; }

// Most severe first; among equals the soonest to expire, then the expiry as written.
bool listed_before(const AlertRecord& a, const AlertRecord& b) {
    // A record without _level counts as 0, so levels 3 and 1 list the 3 first and any positive
    // level comes before a missing one.
    const int level_a = a->record.value("_level", 0);
    const int level_b = b->record.value("_level", 0);
    if (level_a != level_b) return level_a > level_b;
    const double expires_a = a->record.value("_expires_ts", 0.0);
    const double expires_b = b->record.value("_expires_ts", 0.0);
    if (expires_a != expires_b) return expires_a < expires_b;
    return a->record.value("expires", std::string()) < b->record.value("expires", std::string());
}

void name_this_thread(const std::string& region) {
    // Fifteen characters plus the terminator fit the kernel's sixteen bytes; "alert-" takes six,
    // so region "ABCDEFGHIJKL" becomes "alert-ABCDEFGHI".
    const std::string name = ("alert-" + region).substr(0, 15);  // the kernel's limit
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

std::string normalise_region(std::string_view region) { return to_upper(trim(region)); }

AlertRuntime::AlertRuntime(config::AlertSettings settings, AlertRuntimeOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {}

// The swap is done under the lock but the joins are not, because a receiver still calling on_alert
// needs mutex_ to return. Joining every thread here also keeps callbacks, which capture this, from
// outliving the runtime.
AlertRuntime::~AlertRuntime() {
    stop_all();
    std::vector<Retired> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(retired_);
    }
    for (Retired& retired : left) retired.thread.join();
}

// A configured limit of zero or below still allows one region.
std::int64_t AlertRuntime::allowance() const {
    return std::max<std::int64_t>(1, settings_.max_regions);
}

Json AlertRuntime::counts(Json result) const {
    result["regions_allowed"] = allowance();
    result["regions_watched"] = watched_.size();
    return result;
}

std::unique_ptr<AlertSource> AlertRuntime::make_default_source(
    const std::string& region, AlertCallback on_alert, std::shared_ptr<ReceiverState> state) const {
    ReceiverOptions receiver_options;
    receiver_options.state = std::move(state);
    receiver_options.timing = options_.timing;
    // poll_s is fractional seconds; duration_cast truncates it toward zero in the receiver's
    // Duration.
    receiver_options.timing.poll_interval =
        std::chrono::duration_cast<Duration>(std::chrono::duration<double>(settings_.poll_s));
    receiver_options.ca_file = options_.ca_file;
    receiver_options.allow_http = settings_.allow_http;
    // Any transport other than "sse" gets the poller.
    if (settings_.transport == "sse") {
        return std::make_unique<ReceiverSource<AlertReceiver>>(
            settings_.base_url, region, settings_.pubkey_hex, std::move(on_alert),
            std::move(receiver_options));
    }
    return std::make_unique<ReceiverSource<AlertPoller>>(settings_.base_url, region,
                                                         settings_.pubkey_hex, std::move(on_alert),
                                                         std::move(receiver_options));
}

Json AlertRuntime::watch(std::string_view requested) {
    // Reaps finished threads from earlier unwatches first, so retired_ does not grow across calls.
    join_ended();
    const std::string region = normalise_region(requested);
    if (region.empty()) return refusal(NO_REGION);
    if (!is_region_code(region)) return refusal(NOT_A_REGION);

    std::lock_guard lock(mutex_);
    // Checked before the limit, so watching an already-watched region succeeds even when the limit
    // is reached.
    if (watched_.contains(region)) return counts({{"ok", true}, {"already", true}});
    if (static_cast<std::int64_t>(watched_.size()) >= allowance()) {
        return counts(refusal(REGION_LIMIT));
    }
    if (!settings_.allow_http && !is_https(settings_.base_url)) return refusal(NOT_HTTPS);

    // A new generation for every watch, so after unwatch and watch of the same region, late
    // records from the old receiver fail the comparison in on_alert.
    const std::uint64_t generation = next_generation_++;
    auto state = std::make_shared<ReceiverState>();
    AlertCallback callback = [this, region, generation](const Json& record) {
        on_alert(region, generation, record);
    };
    std::shared_ptr<AlertSource> source;
    try {
        source = options_.make_source ? options_.make_source(region, std::move(callback), state)
                                      : make_default_source(region, std::move(callback), state);
    } catch (const std::exception& failure) {
        log_warning("alerts: cannot watch " + region + ": " + failure.what());
        return counts(refusal(failure.what()));
    }
    // The entry is created only after the factory succeeded, so a failed watch leaves nothing
    // behind and uses none of the allowance.
    Watched& entry = watched_[region];
    entry.source = source;
    entry.state = std::move(state);
    entry.generation = generation;
    // The thread starts while mutex_ is held; an immediate alert waits in on_alert until watch
    // returns and then finds this entry and generation. The lambda's copy of source is what
    // join_ended counts.
    entry.thread = std::thread([source, region] {
        name_this_thread(region);
        try {
            source->run();
        } catch (const std::exception& failure) {
            log_error("alerts: receiver for " + region + " ended: " + failure.what());
        }
    });
    log_info("alerts: watching " + region);
    return counts({{"ok", true}});
}

Json AlertRuntime::unwatch(std::string_view requested) {
    join_ended();
    const std::string region = normalise_region(requested);
    if (region.empty()) return refusal(NO_REGION);

    std::shared_ptr<AlertSource> source;
    Json result;
    {
        std::lock_guard lock(mutex_);
        // The thread is not joined here because run may take time to see the stop, and the lock is
        // held.
        if (auto found = watched_.find(region); found != watched_.end()) {
            source = found->second.source;
            // The thread ends once its receiver sees the stop; it is joined when it has.
            retired_.push_back({source, std::move(found->second.thread)});
            watched_.erase(found);
        }
        // live_ is cleared even for an unwatched region, but active_ keeps its records until they
        // expire or are superseded.
        live_.erase(region);
        result = counts({{"ok", true}});
    }
    // stop runs outside the lock so a receiver blocked in on_alert on mutex_ cannot deadlock
    // against it.
    if (source) {
        try {
            source->stop();
        } catch (const std::exception& failure) {
            log_warning("alerts: stopping " + region + " failed: " + failure.what());
        }
        log_info("alerts: stopped watching " + region);
    }
    return result;
}

void AlertRuntime::stop_all() {
    std::vector<std::string> regions;
    {
        std::lock_guard lock(mutex_);
        // Names are copied first because unwatch takes the lock itself and erases from watched_.
        for (const auto& [region, entry] : watched_) regions.push_back(region);
    }
    for (const std::string& region : regions) unwatch(region);
}

void AlertRuntime::join_ended() {
    std::vector<Retired> ended;
    {
        std::lock_guard lock(mutex_);
        // A use_count above one means the thread's copy of the source is still alive; the others
        // have left run, so joining them does not wait on a receiver.
        auto still_running = std::partition(retired_.begin(), retired_.end(),
                                            [](Retired& r) { return r.source.use_count() > 1; });
        std::move(still_running, retired_.end(), std::back_inserter(ended));
        retired_.erase(still_running, retired_.end());
    }
    for (Retired& retired : ended) retired.thread.join();
}

void AlertRuntime::on_alert(const std::string& region, std::uint64_t generation,
                            const Json& record) {
    std::lock_guard lock(mutex_);
    // A receiver stopped by unwatch may still deliver what it had in hand: dropped, so an
    // unwatched region never reappears.
    const auto watching = watched_.find(region);
    if (watching == watched_.end() || watching->second.generation != generation) return;
    try {
        const auto shared =
            std::make_shared<const ReceivedAlert>(ReceivedAlert{record, json::write_compact(record)});
        // live_ holds the latest record per region, with or without an id.
        live_[region] = shared;
        if (record.contains("id") && record["id"].is_string()) {
            // A later record with the same id replaces the earlier one; if record B names A under
            // supersedes, A leaves the active set.
            active_[record["id"].get<std::string>()] = shared;
            if (record.contains("supersedes") && record["supersedes"].is_string()) {
                active_.erase(record["supersedes"].get<std::string>());
            }
            prune();
        }
        history_.push_back(Json{{"region", region}, {"event", record}});
        // A history setting of zero or below keeps one entry; the oldest are dropped first.
        const auto capacity =
            static_cast<std::size_t>(std::max<std::int64_t>(1, settings_.history));
        while (history_.size() > capacity) history_.pop_front();
    } catch (const std::exception& failure) {
        log_warning(std::string("alerts: dispatch failed: ") + failure.what());
    }
}

void AlertRuntime::prune() {
    // The injected clock is used when given; otherwise the wall clock.
    const double now = options_.now ? options_.now() : now_seconds();
    std::erase_if(active_, [now](const auto& entry) {
        try {
            return !is_active(entry.second->record, now);
        } catch (const std::exception&) {
            return true;  // a record whose expiry cannot be read is not shown
        }
    });
}

std::vector<AlertRecord> AlertRuntime::active(std::optional<std::string_view> region) {
    std::vector<AlertRecord> out;
    // The filter compares the normalised region with region_channel; a record without that field
    // never matches a filter.
    const std::optional<std::string> wanted =
        region ? std::optional(normalise_region(*region)) : std::nullopt;
    {
        std::lock_guard lock(mutex_);
        prune();
        for (const auto& [id, record] : active_) {
            if (!wanted || record->record.value("region_channel", std::string()) == *wanted) {
                out.push_back(record);
            }
        }
    }
    // Sorting happens outside the lock; the shared records are const.
    std::sort(out.begin(), out.end(), listed_before);
    return out;
}

AlertRecord AlertRuntime::find(std::string_view id) {
    std::lock_guard lock(mutex_);
    prune();
    const auto found = active_.find(std::string(id));
    // Null for an unknown id and for one pruned as expired just above.
    if (found == active_.end()) return nullptr;
    return found->second;
}

Json AlertRuntime::snapshot() {
    std::lock_guard lock(mutex_);
    Json regions = Json::array();
    Json states = Json::object();
    for (const auto& [region, entry] : watched_) {  // a sorted map
        regions.push_back(region);
        // The state object is the one shared with the region's source, so it reflects the
        // receiver's current progress.
        states[region] = entry.state->snapshot();
    }
    Json live = Json::object();
    for (const auto& [region, alert] : live_) live[region] = alert->record;
    // enabled is true whenever at least one region is watched.
    return counts({{"enabled", !watched_.empty()},
                   {"regions", std::move(regions)},
                   {"states", std::move(states)},
                   {"live", std::move(live)}});
}

std::vector<Json> AlertRuntime::history() {
    std::lock_guard lock(mutex_);
    // Newest first, since on_alert appends at the back.
    return {history_.rbegin(), history_.rend()};
}

}  // namespace calvadi::alerts
