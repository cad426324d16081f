/*
 * Keeps one alert stream open for a region and reconnects until stopped. run loops over
 * connections: each makes sure the signing certificate is current, then stream() issues the GET
 * and feeds body chunks through an SseParser, and handle verifies each event with keys_ and
 * guard_. Every outcome is written to the shared ReceiverState before the alert callback runs. A
 * dropped connection is recorded and logged, then retried after a jittered back-off that resets
 * once a connection has lasted long enough. stop() can be called from any thread to set the stop
 * signal and cancel both HTTP clients.
 */
#include "alerts/stream_receiver.h"

#include <chrono>

#include "base/log.h"

namespace calvadi::alerts {
namespace {

// The certificate body is capped at MAX_EVENT_BYTES, and the connect and total time-outs both use
// the stream read time-out.
http::Request certificate_request(const std::string& base_url, const ReceiverOptions& options) {
    http::Request request = alert_request(base_url + "/certificate", options);
    request.connect_timeout = options.timing.stream_read_timeout;
    request.timeout = options.timing.stream_read_timeout;
    request.max_body_bytes = MAX_EVENT_BYTES;
    return request;
}

}  // namespace

// keys_ uses base_url_, options_ and certificate_client_, which are declared before it and so are
// already built; the URL it receives is the checked one.
AlertReceiver::AlertReceiver(std::string_view base_url, std::string region,
                             std::string root_pubkey_hex, AlertCallback on_alert,
                             ReceiverOptions options)
    : base_url_(checked_base_url(base_url, options.allow_http)),
      region_(std::move(region)),
      on_alert_(std::move(on_alert)),
      options_(std::move(options)),
      state_(options_.state ? options_.state : std::make_shared<ReceiverState>()),
      random_(options_.random ? options_.random : seeded_random()),
      keys_(std::move(root_pubkey_hex), certificate_client_,
            certificate_request(base_url_, options_),
            "alert signing certificate loaded: ", options_.timing.key_refresh_spacing),
      guard_(options_.high_water) {
    if (options_.certificate) keys_.load(*options_.certificate);
    // A high-water mark given in the options is published to the state before any event arrives.
    if (guard_.mark() >= 0) {
        state_->update([&](ReceiverState::Fields& f) { f.high_water = guard_.mark(); });
    }
}

void AlertReceiver::stop() {
    // The signal is set before the clients stop, so the transfer they end is seen as stopped
    // rather than reported as a failure.
    stop_.stop();
    stream_client_.stop();
    certificate_client_.stop();
}

void AlertReceiver::run() {
    const ReceiverTiming& timing = options_.timing;
    Duration backoff = timing.stream_first_backoff;
    while (!stop_.stopped()) {
        const auto started = std::chrono::steady_clock::now();
        try {
            keys_.ensure_current(now_seconds());
            stream();
        } catch (const std::exception& failure) {
            if (!stop_.stopped()) {
                const std::string text = describe_failure(failure);
                state_->update([&](ReceiverState::Fields& f) { f.last_error = text; });
                log_warning("alert stream dropped: " + text);
            }
        }
        state_->update([](ReceiverState::Fields& f) { f.connected = false; });
        if (stop_.stopped()) break;
        // A connection that lasted at least stream_healthy_after resets the back-off, so a stream
        // that drops only occasionally restarts from the shortest wait.
        if (std::chrono::steady_clock::now() - started >= timing.stream_healthy_after) {
            backoff = timing.stream_first_backoff;
        }
        // wait_for returns true when stopped, ending the loop during the random wait.
        if (stop_.wait_for(stream_wait(backoff, random_()))) break;
        backoff = next_stream_backoff(backoff, timing);
    }
}

http::Request AlertReceiver::stream_request() const {
    http::Request request = alert_request(
        base_url_ + "/stream?region=" + http::escape_url_component(region_), options_);
    request.connect_timeout = options_.timing.stream_read_timeout;
    request.headers = {{"Accept", "text/event-stream"},
                       {"Cache-Control", "no-store"},
                       {"Connection", "keep-alive"}};
    // Last-Event-ID is sent only once a sequence is known; the initial mark of -1 means none.
    if (guard_.mark() >= 0) {
        request.headers.push_back({"Last-Event-ID", std::to_string(guard_.mark())});
    }
    return request;
}

void AlertReceiver::stream() {
    SseParser parser;
    long status = 0;
    http::Request request = stream_request();
    request.on_head = [&](const http::ResponseHead& head) {
        status = head.status;
        if (status == 200) connected();
    };
    request.on_body = [&](std::string_view chunk) {
        // Status comes from on_head through the captured reference, so the body of a non-200
        // response is refused unread.
        if (status != 200) return false;  // an error page is not read as events
        for (const SseItem& item : parser.feed(chunk)) {
            // Checked between items, so stop() ends the transfer even within a chunk that holds
            // several events.
            if (stop_.stopped()) return false;
            handle(item);
        }
        return !stop_.stopped();
    };
    const http::Response response =
        stream_client_.perform(request, options_.timing.stream_read_timeout);
    if (stop_.stopped()) return;
    // An idle time-out is reported first, then a transport error unless the transfer was
    // cancelled, then a bad status; a clean close still throws so that run reconnects.
    if (response.idle) throw ReceiveFailure("TimeoutError", "no keepalive within the read timeout");
    if (!response.ok() && !response.cancelled)
        throw ReceiveFailure("ConnectionError", response.error);
    if (status != 200) {
        throw ReceiveFailure("HTTPError", "stream returned HTTP " + std::to_string(status));
    }
    throw ReceiveFailure("ConnectionError", "stream closed by the server");
}

void AlertReceiver::connected() {
    state_->update([](ReceiverState::Fields& f) {
        f.connected = true;
        f.last_connect_ts = now_seconds();
        f.last_error.reset();
    });
    log_info("alert stream connected: region=" + region_);
}

void AlertReceiver::handle(const SseItem& item) {
    if (item.kind == SseItem::Kind::oversized) {
        reject("event: longer than " + std::to_string(MAX_SSE_EVENT_BYTES) + " bytes; discarded");
        return;
    }
    Json record;
    try {
        // A rejected event is counted and logged but leaves the connection open.
        record = keys_.verify(item.data, now_seconds(), &guard_);
    } catch (const VerificationError& error) {
        reject(error.what());
        return;
    }
    state_->update([&](ReceiverState::Fields& f) {
        ++f.events_accepted;
        f.last_event_ts = now_seconds();
        // Copied after verify, which has already moved the guard.
        f.high_water = guard_.mark();
    });
    try {
        // The event is counted as accepted before the callback runs, and an exception from the
        // callback is logged and swallowed, so the stream stays up.
        on_alert_(record);
    } catch (...) {
        log_error("alert handler raised");
    }
}

void AlertReceiver::reject(const std::string& message) {
    state_->update([&](ReceiverState::Fields& f) {
        ++f.events_rejected;
        f.last_error = message;
    });
    log_warning("rejected alert: " + message);
}

}  // namespace calvadi::alerts
