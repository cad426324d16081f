/*
 * Drives one region's poll cycle. run() calls poll_once() again and again until stopped, and waits
 * a jittered interval after a success or a growing back-off after a failure. Each poll first
 * brings the signing keys up to date and sends a conditional GET built from the remembered ETag
 * and Last-Modified. A fresh 2xx body then has its signed payloads extracted and verified, and the
 * verified records are sorted by sequence number. Those above the high-water mark are handed on,
 * while status, counts and the last error go to the shared ReceiverState.
 */
#include "alerts/feed_poller.h"

#include <algorithm>

#include "alerts/feed_document.h"
#include "base/log.h"

namespace calvadi::alerts {
namespace {

// Keeps the connect timeout within the whole-request timeout (a 30 s connect limit under a 20 s
// timeout becomes 20 s) and caps the body at MAX_FEED_BYTES both on the wire and after gzip is
// unpacked.
http::Request capped(http::Request request, Duration timeout) {
    request.timeout = timeout;
    request.connect_timeout = std::min(request.connect_timeout, timeout);
    request.accept_gzip = true;
    request.max_wire_bytes = MAX_FEED_BYTES;
    request.max_body_bytes = MAX_FEED_BYTES;
    return request;
}

// Reads the signed sequence number that both orders the records and moves the high-water mark.
std::int64_t seq_of(const Json& record) { return record["seq"].get<std::int64_t>(); }

}  // namespace

AlertPoller::AlertPoller(std::string_view base_url, std::string region, std::string root_pubkey_hex,
                         AlertCallback on_alert, ReceiverOptions options)
    : base_url_(checked_base_url(base_url, options.allow_http)),
      region_(std::move(region)),
      on_alert_(std::move(on_alert)),
      options_(std::move(options)),
      state_(options_.state ? options_.state : std::make_shared<ReceiverState>()),
      interval_(effective_poll_interval(options_.timing.poll_interval, options_.timing)),
      random_(options_.random ? options_.random : seeded_random()),
      keys_(std::move(root_pubkey_hex), client_,
            capped(alert_request(base_url_ + "/certificate", options_),
                   options_.timing.poll_request_timeout),
            "alert certificate loaded: ", options_.timing.key_refresh_spacing),
      high_water_(options_.high_water) {
    if (options_.certificate) keys_.load(*options_.certificate);
    // A mark given by the caller is published at once, so the status shows it before the first
    // poll; the default -1 leaves the state's own value alone.
    if (high_water_ >= 0)
        state_->update([&](ReceiverState::Fields& f) { f.high_water = high_water_; });
}

// The flag is set before the client is stopped, so when the request in flight fails, run() already
// sees stopped() and does not record that failure as an error.
void AlertPoller::stop() {
    stop_.stop();
    client_.stop();
}

void AlertPoller::run() {
    Duration backoff = interval_;
    while (!stop_.stopped()) {
        try {
            // The poll comes before any wait, so the first poll runs at once.
            const std::size_t fresh = poll_once();
            backoff = interval_;
            if (fresh > 0) {
                log_info("alerts: " + std::to_string(fresh) + " new for " + region_);
            }
        } catch (const std::exception& failure) {
            // A failure caused by stop() ending the request is dropped without touching the state.
            if (stop_.stopped()) break;
            const std::string text = describe_failure(failure);
            state_->update([&](ReceiverState::Fields& f) {
                f.connected = false;
                f.last_error = text;
            });
            log_warning("alert poll failed (" + region_ + "): " + text);
            // With a 60 s interval and a 900 s ceiling, successive failures give back-offs of 120,
            // 240, 480 and then 900 s, and a success puts it back to 60 s.
            backoff = next_poll_backoff(backoff, interval_, options_.timing);
        }
        // One random draw scales the back-off by 0.85 to 1.15, and a stop during the wait ends the
        // loop without another poll.
        if (stop_.wait_for(poll_wait(backoff, random_()))) break;
    }
}

http::Request AlertPoller::feed_request() const {
    // The region is escaped as one path component, so characters such as '/' in it cannot change
    // the path.
    http::Request request =
        capped(alert_request(base_url_ + "/feed/" + http::escape_url_component(region_) + ".xml",
                             options_),
               options_.timing.poll_request_timeout);
    // Sends back the validators of the last fresh feed, so an unchanged feed is answered with a
    // bodiless 304.
    if (etag_) request.headers.push_back({"If-None-Match", *etag_});
    if (last_modified_) request.headers.push_back({"If-Modified-Since", *last_modified_});
    return request;
}

void AlertPoller::remember_validators(const http::Response& response) {
    // Only headers that are present replace the stored ones; a response without them keeps the
    // earlier validators.
    if (auto etag = response.header("ETag")) etag_ = std::move(etag);
    if (auto last_modified = response.header("Last-Modified"))
        last_modified_ = std::move(last_modified);
}

std::size_t AlertPoller::poll_once() {
    keys_.ensure_current(now_seconds());
    const http::Response response = client_.perform(feed_request());
    // A request that got no usable response becomes a ConnectionError carrying the client's error
    // text.
    if (!response.ok()) throw ReceiveFailure("ConnectionError", response.error);
    if (response.status == 304) {
        // Unchanged: the service answered, and the last error stays until a feed is read.
        state_->update([](ReceiverState::Fields& f) {
            f.connected = true;
            f.last_connect_ts = now_seconds();
        });
        return 0;
    }
    if (response.status < 200 || response.status > 299) {
        throw ReceiveFailure("HTTPError", "feed returned HTTP " + std::to_string(response.status));
    }
    // Validators are stored before parsing, so a malformed feed is not fetched in full again until
    // it changes.
    remember_validators(response);
    std::vector<std::string> payloads;
    try {
        payloads = signed_payloads(response.body);
    } catch (const FeedError& error) {
        // Rethrown as ReceiveFailure so that run() records it under the kind FeedError.
        throw ReceiveFailure("FeedError", error.what());
    }
    // Connected status and a cleared error are set once the feed has parsed, before any payload is
    // verified, so a rejection below can set last_error again.
    state_->update([](ReceiverState::Fields& f) {
        f.connected = true;
        f.last_connect_ts = now_seconds();
        f.last_error.reset();
    });
    return hand_on(payloads);
}

// A payload that fails verification is counted and logged, then skipped, and the rest of the poll
// goes on.
std::size_t AlertPoller::hand_on(const std::vector<std::string>& payloads) {
    std::vector<Json> verified;
    for (const std::string& payload : payloads) {
        try {
            verified.push_back(keys_.verify(payload, now_seconds(), nullptr));
        } catch (const VerificationError& error) {
            state_->update([&](ReceiverState::Fields& f) {
                ++f.events_rejected;
                f.last_error = error.what();
            });
            log_warning(std::string("rejected alert from feed: ") + error.what());
        }
    }
    // By sequence number rather than by the feed's listing, so that the mark moves past an item
    // only after every older one of this poll has been handed on.
    std::stable_sort(verified.begin(), verified.end(),
                     [](const Json& a, const Json& b) { return seq_of(a) < seq_of(b); });
    std::size_t fresh = 0;
    for (const Json& record : verified) {
        const std::int64_t seq = seq_of(record);
        // With mark 5 and verified seqs 7, 5, 6 sorted to 5, 6, 7, the 5 is skipped, 6 and 7 are
        // handed on, the mark ends at 7 and 2 is returned; a repeated seq is skipped the same way.
        if (seq <= high_water_) continue;  // handed on by an earlier poll
        // The mark moves before the callback runs, so an alert whose handler throws is not handed
        // on again.
        high_water_ = seq;
        state_->update([&](ReceiverState::Fields& f) {
            f.high_water = seq;
            ++f.events_accepted;
            f.last_event_ts = now_seconds();
        });
        ++fresh;
        try {
            on_alert_(record);
        } catch (...) {
            log_error("alert handler raised");
        }
    }
    return fresh;
}

}  // namespace calvadi::alerts
