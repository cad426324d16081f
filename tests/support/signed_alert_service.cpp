/*
 * Runs a local HTTP or HTTPS alert service for tests. publish() turns the CAP fixtures, in turn,
 * into signed envelopes kept in an EventLog. Three routes serve them: a certificate document, an
 * RSS feed per region with ETag, Last-Modified and gzip, and a server-sent event stream. Handlers
 * ask faults.take whether a fault shapes the current response, and each fault replaces part of a
 * normal answer with a broken or hostile one. Every request is recorded on arrival and gets its
 * status from the logger, so tests can inspect what clients sent. With https, a plain twin server
 * also runs as the redirect fault's target.
 */
#include "support/signed_alert_service.h"

#include <httplib.h>
#include <stdlib.h>

#include <ctime>
#include <stdexcept>
#include <thread>

#include "base/digest.h"
#include "base/files.h"
#include "base/text.h"
#include "support/range_server/tls_identity.h"
#include "support/signed_alert_service/alert_signer.h"
#include "support/signed_alert_service/cap_envelopes.h"
#include "support/signed_alert_service/feed_writer.h"
#include "support/signed_alert_service/gzip_body.h"
#include "support/signed_alert_service/sse_writer.h"

namespace calvadi::testing {
namespace {

const std::filesystem::path FIXTURES = ALERT_FIXTURES_DIR;
// The CAP alerts publish() takes its envelopes from, in turn.
constexpr const char* CAP_SAMPLES[] = {"sample_thunderstorm.cap", "sample_earthquake.cap",
                                       "sample_canada.cap"};
// The external-entity attack the XXE feed carries.
constexpr const char* XXE_SAMPLE = "sample_xee.cap";

// What a receiver reads at most of a feed body, before and after decompression.
constexpr std::size_t FEED_LIMIT = std::size_t{4} << 20;
// 4 MiB plus 64 KiB, 4,259,840 bytes, is past FEED_LIMIT before any decompression, while the
// bomb's 16 MiB is four times that limit once inflated.
constexpr std::size_t OVERSIZED_BYTES = FEED_LIMIT + (64 << 10);
constexpr std::size_t BOMB_INFLATED_BYTES = std::size_t{16} << 20;
// Well past the 2048 bytes in which a DOCTYPE is commonly looked for.
constexpr std::size_t LEADING_COMMENT_BYTES = 4096;
// Stream connections each hold a server thread for as long as they stay open.
constexpr std::size_t SERVER_THREADS = 64;
// Marks a request that the redirect fault sent to plain http, so it is not redirected again.
constexpr std::string_view REDIRECTED = "redirected=1";

constexpr const char* FEED_TYPE = "application/rss+xml; charset=utf-8";

std::string read_fixture(const char* name) {
    auto text = read_file(FIXTURES / name);
    if (!text) throw std::runtime_error("cannot read alert fixture " + std::string(name));
    return std::move(*text);
}

// Returns the text from "<!DOCTYPE" through the closing "]>", both included, so only a DOCTYPE
// with an internal subset is accepted. When "<!DOCTYPE" is absent, begin is npos and the search
// for "]>" from npos also gives npos, so the single check covers both cases.
std::string doctype_of(const std::string& document) {
    const auto begin = document.find("<!DOCTYPE");
    const auto end = document.find("]>", begin);
    if (begin == std::string::npos || end == std::string::npos) {
        throw std::runtime_error("alert fixture without a DOCTYPE");
    }
    return document.substr(begin, end + 2 - begin);
}

// mkdtemp rewrites the trailing XXXXXX in place, so pattern ends up as the path of the directory
// it created; stop() removes that directory.
std::filesystem::path make_temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "alert-service-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Whether an Accept-Encoding value admits gzip ("gzip;q=0" refuses it).
bool accepts_gzip(const std::string& accept_encoding) {
    // Only the first "gzip" coding decides the result. "br, gzip;q=0" refuses gzip, "gzip;q=0.5"
    // and plain "gzip" accept it, and a q value that does not parse also counts as acceptance.
    for (const auto& coding : split(accept_encoding, ",")) {
        const auto parts = split(coding, ";");
        if (to_lower(trim(parts[0])) != "gzip") continue;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const auto parameter = trim(parts[i]);
            if (!parameter.starts_with("q=")) continue;
            const auto weight = parse_decimal_number(parameter.substr(2));
            return !weight || *weight > 0;
        }
        return true;
    }
    return false;
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
    std::tm parts{};
    // Only the IMF-fixdate form is accepted, with nothing after "GMT". timegm reads the fields as
    // UTC, so the local time zone plays no part.
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return timegm(&parts);
}

// If-None-Match holds `etag` among its entity tags, or "*".
bool etag_matches(const std::string& if_none_match, const std::string& etag) {
    for (const auto& tag : split(if_none_match, ",")) {
        const auto value = trim(tag);
        // Weak comparison: a W/ prefix on the client's tag still matches, so both "abc" and
        // W/"abc" match the tag "abc".
        if (value == "*" || value == etag || value == "W/" + etag) return true;
    }
    return false;
}

std::string guid_of(const json::Json& envelope) {
    const auto id = envelope.find("id");
    if (id == envelope.end()) return "";
    // A non-string id becomes its JSON text, so 42 gives the guid 42, and a missing id gives an
    // empty guid.
    return id->is_string() ? id->get<std::string>() : id->dump();
}

}  // namespace

std::optional<std::string> ServiceRequest::header(const std::string& lower_case_name) const {
    // Keys were lower-cased in record_arrival, so a mixed-case name never matches.
    const auto found = headers.find(lower_case_name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

struct SignedAlertService::Impl {
    // Every CAP sample and the XXE DOCTYPE are read here, so a missing fixture throws from the
    // constructor before any server starts. Sequence numbers begin at options.first_seq.
    explicit Impl(SignedAlertServiceOptions given)
        : options(given), next_seq(given.first_seq), started(std::chrono::system_clock::now()) {
        for (const char* name : CAP_SAMPLES) samples.push_back(parse_cap_alert(read_fixture(name)));
        xxe_doctype = doctype_of(read_fixture(XXE_SAMPLE));
    }

    // Requests
    void record_arrival(const httplib::Request& request, bool tls);
    void record_status(const httplib::Request& request, int status);

    // Routes
    void install(httplib::Server& server, bool tls);
    bool answered_by_fault(const httplib::Request& request, httplib::Response& response);
    void certificate(const httplib::Request& request, httplib::Response& response);
    void feed(const httplib::Request& request, httplib::Response& response);
    std::string feed_body(const std::string& region, const std::string& path);
    void stream(const httplib::Request& request, httplib::Response& response);

    std::string url() const {
        return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
    }
    void listen(httplib::Server& server, std::uint16_t port, int& bound_port, std::thread& thread);
    void stop();

    const SignedAlertServiceOptions options;
    AlertSigner signer;
    AlertFaults faults;
    EventLog log;
    std::vector<CapAlert> samples;
    std::string xxe_doctype;

    std::mutex publish_mutex;  // guards next_seq, next_sample: one publication at a time
    std::int64_t next_seq;
    std::size_t next_sample = 0;
    const std::chrono::system_clock::time_point started;

    mutable std::mutex requests_mutex;  // guards requests, in_flight
    std::vector<ServiceRequest> requests;
    // Keys are the addresses of httplib's request objects. They are valid only while httplib
    // handles the request, and the logger erases each one once its response is done.
    std::map<const httplib::Request*, std::size_t> in_flight;  // request -> its record

    std::filesystem::path tls_dir;
    std::optional<LoopbackTls> tls;
    std::unique_ptr<httplib::Server> server;
    std::unique_ptr<httplib::Server> plain_twin;  // https only: the redirect fault's target
    int port = 0;
    int twin_port = 0;
    std::thread server_thread;
    std::thread twin_thread;
    // The destructor, an explicit stop() and a failed constructor all reach stop(), and this flag
    // lets its body run only once.
    std::once_flag stopped;
};

void SignedAlertService::Impl::record_arrival(const httplib::Request& request, bool tls) {
    // The query is whatever follows the first '?' of the raw target. Header names are lower-cased,
    // so a header repeated under different cases keeps the value iterated last.
    ServiceRequest seen{.method = request.method, .path = request.path, .tls = tls};
    const auto question = request.target.find('?');
    if (question != std::string::npos) seen.query = request.target.substr(question + 1);
    for (const auto& [name, value] : request.headers) seen.headers[to_lower(name)] = value;
    std::lock_guard lock(requests_mutex);
    // The index is taken before push_back, so it is the new record's position.
    in_flight[&request] = requests.size();
    requests.push_back(std::move(seen));
}

void SignedAlertService::Impl::record_status(const httplib::Request& request, int status) {
    std::lock_guard lock(requests_mutex);
    const auto found = in_flight.find(&request);
    // After clear_requests has emptied in_flight, a request answered later finds no entry, so no
    // status is written into the emptied or refilled list.
    if (found != in_flight.end()) requests[found->second].status = status;
}

void SignedAlertService::Impl::install(httplib::Server& server, bool tls) {
    // Each open stream holds a pool thread for as long as it lasts, so the pool has 64 threads,
    // and the one-second keep-alive frees idle connections quickly.
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    server.set_keep_alive_timeout(1);
    // Returning Unhandled lets routing go on, so recording arrivals never answers a request.
    server.set_pre_routing_handler([this, tls](const auto& request, auto&) {
        record_arrival(request, tls);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_logger([this](const auto& request, const auto& response) {
        record_status(request, response.status);
        std::lock_guard lock(requests_mutex);
        in_flight.erase(&request);
    });
    server.Get("/certificate",
               [this](const auto& request, auto& response) { certificate(request, response); });
    // The regex captures the region, which feed() reads from matches[1].
    server.Get(R"(/feed/([^/]+)\.xml)",
               [this](const auto& request, auto& response) { feed(request, response); });
    server.Get("/stream",
               [this](const auto& request, auto& response) { stream(request, response); });
}

// Status 500 and the redirect to plain http, which any route plays.
bool SignedAlertService::Impl::answered_by_fault(const httplib::Request& request,
                                                 httplib::Response& response) {
    // Status 500 is checked first. When it applies, the redirect fault is not taken for this
    // response.
    if (faults.take(Fault::status_500)) {
        response.status = 500;
        response.set_content("internal error\n", "text/plain");
        return true;
    }
    const bool redirected = request.target.find(REDIRECTED) != std::string::npos;
    if (!redirected && faults.take(Fault::redirect_to_http)) {
        const bool has_query = request.target.find('?') != std::string::npos;
        const std::string base =
            "http://127.0.0.1:" + std::to_string(plain_twin ? twin_port : port);
        response.set_redirect(base + request.target + (has_query ? "&" : "?") +
                              std::string(REDIRECTED));
        return true;
    }
    return false;
}

void SignedAlertService::Impl::certificate(const httplib::Request& request,
                                           httplib::Response& response) {
    if (answered_by_fault(request, response)) return;
    std::string document;
    // The else-if chain calls take in order and stops at the first fault that applies. Foreign
    // root wins over expired, expired wins over rotated, and the faults later in the chain are not
    // used up by this response.
    if (faults.take(Fault::foreign_root)) {
        document = signer.foreign_root_certificate();
    } else if (faults.take(Fault::expired_delegation)) {
        document = signer.expired_certificate();
    } else if (faults.take(Fault::rotated_delegation)) {
        document = signer.previous_certificate();
    } else {
        document = signer.certificate();
    }
    response.set_content(document, "application/json");
}

std::string SignedAlertService::Impl::feed_body(const std::string& region,
                                                const std::string& path) {
    // All five item faults are taken up front, once per body, even when the region has no events.
    const bool bad_signature = faults.take(Fault::bad_signature);
    const bool uncertified = faults.take(Fault::uncertified_key);
    const bool replayed = faults.take(Fault::replayed_seq);
    const bool reordered = faults.take(Fault::reordered_seq);
    const bool huge = faults.take(Fault::huge_event);

    std::vector<FeedItem> items;
    const auto events = log.events(region);
    // Events are listed in the reverse of the order log.events returns them.
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        const json::Json envelope = json::Json::parse(event->envelope);
        FeedItem item{.title = envelope.value("headline", ""),
                      .guid = guid_of(envelope),
                      .published = event->published,
                      .signed_text = served_wrapper(signer, *event, bad_signature, uncertified)};
        // The oversized copy is placed ahead of the first item only.
        if (huge && items.empty()) {
            FeedItem oversized = item;
            oversized.signed_text = oversized_wrapper(signer, *event, HUGE_EVENT_BYTES);
            items.push_back(std::move(oversized));
        }
        items.push_back(item);
        // With the replay fault, each item appears twice in a row.
        if (replayed) items.push_back(std::move(item));
    }
    if (reordered) {
        // Swaps neighbours in pairs: items 3, 2, 1 become 2, 3, 1, and an odd last item stays in
        // place.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) std::swap(items[i], items[i + 1]);
    }

    const std::string document = feed_document(region, url() + path, items);
    // At most one of these document faults applies to a body. Malformed XML is checked first, and
    // when it applies the later faults are not taken.
    if (faults.take(Fault::malformed_xml)) return with_mismatched_tag(document);
    if (faults.take(Fault::xxe_feed)) return with_external_entities(document, xxe_doctype);
    if (faults.take(Fault::doctype_after_comment)) {
        return with_doctype_after_comment(document, xxe_doctype, LEADING_COMMENT_BYTES);
    }
    return document;
}

void SignedAlertService::Impl::feed(const httplib::Request& request, httplib::Response& response) {
    if (answered_by_fault(request, response)) return;
    const std::string region = request.matches[1];
    // The bomb answer is the feed's head cut off before "</channel>", with no items. It is sent
    // gzipped whatever Accept-Encoding says and carries no ETag, and it returns before feed_body,
    // so no item fault is used up.
    if (faults.take(Fault::gzip_bomb)) {
        const std::string head = feed_document(region, url() + request.path, {});
        response.set_header("Content-Encoding", "gzip");
        response.set_content(
            gzip_bomb(head.substr(0, head.find("</channel>")), BOMB_INFLATED_BYTES), FEED_TYPE);
        return;
    }
    // This fault is taken before feed_body, so it does not depend on which item faults fired.
    const bool oversized = faults.take(Fault::oversized_body);
    // The body is built, and its faults are used up, even when the request ends in a 304.
    std::string body = feed_body(region, request.path);
    if (oversized) body = padded_past(body, OVERSIZED_BYTES);

    // The ETag is the first 32 hex digits of the SHA-256 of the uncompressed body, padding
    // included. The gzip and plain answers therefore share one tag, which is why the response
    // varies on Accept-Encoding.
    const std::string etag = "\"" + sha256_hex(body).substr(0, 32) + "\"";
    // For a region that has never been published to, the service's start time stands in as the
    // last modification.
    const auto modified = log.last_published(region).value_or(started);
    const std::string last_modified = http_date(modified);
    response.set_header("ETag", etag);
    response.set_header("Last-Modified", last_modified);
    response.set_header("Vary", "Accept-Encoding");

    bool unchanged = false;
    // If-None-Match takes precedence: when it is present, If-Modified-Since is ignored even if it
    // would match.
    if (request.has_header("If-None-Match")) {
        unchanged = etag_matches(request.get_header_value("If-None-Match"), etag);
    } else if (request.has_header("If-Modified-Since")) {
        const auto since = parse_http_date(request.get_header_value("If-Modified-Since"));
        unchanged = since && *since >= std::chrono::system_clock::to_time_t(modified);
    }
    if (unchanged) {
        // A 304 carries no body. The ETag and Last-Modified headers set above still go out with
        // it.
        response.status = 304;
        return;
    }
    // The oversized body goes out as it is, so that its size is what arrives.
    if (!oversized && accepts_gzip(request.get_header_value("Accept-Encoding"))) {
        response.set_header("Content-Encoding", "gzip");
        body = gzip(body);
    }
    response.set_content(body, FEED_TYPE);
}

void SignedAlertService::Impl::stream(const httplib::Request& request,
                                      httplib::Response& response) {
    const std::string region = request.get_param_value("region");
    // The region check comes before the fault check, so a 400 answer uses up no fault.
    if (region.empty()) {
        response.status = 400;
        response.set_content("region missing\n", "text/plain");
        return;
    }
    if (answered_by_fault(request, response)) return;
    std::optional<std::int64_t> resume_after;
    if (request.has_header("Last-Event-ID")) {
        resume_after = parse_whole_number(trim(request.get_header_value("Last-Event-ID")));
    }
    // The logger sees the status only when the stream ends; tests look while it is open.
    record_status(request, 200);
    const StreamSettings settings{.keepalive_interval = options.keepalive_interval,
                                  .drop_after_events = options.drop_after_events,
                                  .drip_bytes = options.drip_bytes,
                                  .drip_interval = options.drip_interval};
    // The provider's closure holds the writer through a shared_ptr, so the writer lives as long as
    // httplib keeps the provider.
    auto writer =
        std::make_shared<StreamWriter>(log, signer, faults, settings, region, resume_after);
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream", [writer](std::size_t, httplib::DataSink& sink) {
            // The offset argument is ignored, and the result of writer->run decides how the stream
            // ends. On a clean end, sink.done() closes the chunked body. On a false result, the
            // response ends without done(), so the client sees the stream cut off.
            const bool clean = writer->run(
                [&sink](std::string_view bytes) { return sink.write(bytes.data(), bytes.size()); });
            if (clean) sink.done();
            return clean;
        });
}

void SignedAlertService::Impl::listen(httplib::Server& server, std::uint16_t wanted, int& bound,
                                      std::thread& thread) {
    // A wanted port of 0 takes any free port. Otherwise bind_to_port's boolean result becomes
    // either the wanted port or -1.
    bound = wanted == 0 ? server.bind_to_any_port("127.0.0.1")
                        : (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
    if (bound <= 0) throw std::runtime_error("alert service: cannot listen on 127.0.0.1");
    // The thread holds the server by reference, so the server must outlive it; stop() joins every
    // thread before Impl is destroyed.
    thread = std::thread([&server] { server.listen_after_bind(); });
    // A stop before the accept loop runs would be lost, and the join would wait for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("alert service: the server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SignedAlertService::Impl::stop() {
    std::call_once(stopped, [this] {
        log.stop();  // open streams end first, so that the servers' threads can finish
        // Stopping both servers before joining either means neither join has to wait on a server
        // that is still accepting.
        for (auto* running : {server.get(), plain_twin.get()}) {
            if (running != nullptr) running->stop();
        }
        if (server_thread.joinable()) server_thread.join();
        if (twin_thread.joinable()) twin_thread.join();
        if (!tls_dir.empty()) std::filesystem::remove_all(tls_dir);
    });
}

SignedAlertService::SignedAlertService(SignedAlertServiceOptions options)
    : impl_(std::make_unique<Impl>(options)) {
    Impl& impl = *impl_;
    try {
        start(impl, options);
    } catch (...) {
        // Construction order matters here: Impl, and so every fixture, is built before start(),
        // and start() may throw after the twin is already listening.
        impl.stop();  // a twin already listening must not outlive a failed start
        throw;
    }
}

void SignedAlertService::start(Impl& impl, const SignedAlertServiceOptions& options) {
    if (options.https) {
        // The temporary directory holds the loopback certificate and key.pem, and the SSLServer
        // loads both files from it.
        impl.tls_dir = make_temp_dir();
        impl.tls.emplace(impl.tls_dir);
        impl.server = std::make_unique<httplib::SSLServer>(impl.tls->cert_file.c_str(),
                                                           (impl.tls_dir / "key.pem").c_str());
        if (!impl.server->is_valid()) throw std::runtime_error("alert service: TLS setup failed");
        // The twin is installed and listening before the main server, so the redirect fault has
        // its target before the first https request can arrive. It records its requests with tls
        // set to false.
        impl.plain_twin = std::make_unique<httplib::Server>();
        impl.install(*impl.plain_twin, false);
        impl.listen(*impl.plain_twin, 0, impl.twin_port, impl.twin_thread);
    } else {
        impl.server = std::make_unique<httplib::Server>();
    }
    impl.install(*impl.server, options.https);
    impl.listen(*impl.server, options.port, impl.port, impl.server_thread);
}

SignedAlertService::~SignedAlertService() { stop(); }

void SignedAlertService::stop() { impl_->stop(); }

std::string SignedAlertService::base_url() const { return impl_->url(); }

std::string SignedAlertService::plain_url() const {
    // For a plain http service, the plain URL is simply the base URL.
    if (!impl_->plain_twin) return base_url();
    return "http://127.0.0.1:" + std::to_string(impl_->twin_port);
}

std::string SignedAlertService::ca_file() const {
    return impl_->tls ? impl_->tls->cert_file.string() : "";
}

std::string SignedAlertService::root_public_hex() const { return impl_->signer.root_public_hex(); }

std::string SignedAlertService::certificate_document() const { return impl_->signer.certificate(); }

std::string SignedAlertService::key_id() const { return impl_->signer.key_id(); }

PublishedEvent SignedAlertService::publish(std::string_view region, const json::Json& overrides) {
    // In overrides, a null value removes the key from the envelope and any other value replaces or
    // adds it.
    if (!overrides.is_object()) throw std::invalid_argument("publish: overrides must be an object");
    Impl& impl = *impl_;
    std::lock_guard lock(impl.publish_mutex);
    const auto now = std::chrono::system_clock::now();
    // The counter advances even when overrides supply their own seq. With first_seq 10 and {"seq":
    // 5}, this event gets seq 5 and the next publication gets 11.
    const std::int64_t seq = impl.next_seq++;
    // Samples are used in turn: thunderstorm, earthquake, canada, then thunderstorm again.
    const CapAlert& sample = impl.samples[impl.next_sample++ % impl.samples.size()];
    json::Json envelope = envelope_from_cap(sample, region, seq, now);
    for (const auto& [key, value] : overrides.items()) {
        if (value.is_null()) {
            envelope.erase(key);
        } else {
            envelope[key] = value;
        }
    }
    const auto given_seq = envelope.find("seq");
    // An overriding seq counts only if it is an integer. Any other type keeps the counter's value
    // in event.seq, while the envelope still carries the overriding value.
    const bool integer_seq = given_seq != envelope.end() && given_seq->is_number_integer();
    PublishedEvent event{.region = std::string(region),
                         .seq = integer_seq ? given_seq->get<std::int64_t>() : seq,
                         .envelope = json::write_compact(envelope),
                         .published = now};
    // The compact envelope text is exactly what gets signed. The publish lock is held through
    // signing and log.add, so events enter the log in counter order.
    auto [key_id, wrapper] = impl.signer.sign(event.envelope);
    event.key_id = std::move(key_id);
    event.wrapper = std::move(wrapper);
    impl.log.add(event);
    return event;
}

std::vector<PublishedEvent> SignedAlertService::events(std::string_view region) const {
    return impl_->log.events(region);
}

std::string SignedAlertService::rotate_key() { return impl_->signer.rotate(); }

void SignedAlertService::set_fault(Fault fault, bool on) {
    // Switching rotated_delegation on also rotates the signing key, once per call, and the
    // certificate route then serves signer.previous_certificate() under this fault.
    if (fault == Fault::rotated_delegation && on) impl_->signer.rotate();
    impl_->faults.set(fault, on);
    impl_->log.poke();
}

void SignedAlertService::set_fault_for(Fault fault, int responses) {
    // A count of zero or less sets the fault without rotating the key.
    if (fault == Fault::rotated_delegation && responses > 0) impl_->signer.rotate();
    impl_->faults.set_for(fault, responses);
    impl_->log.poke();
}

bool SignedAlertService::fault_on(Fault fault) const { return impl_->faults.is_on(fault); }

std::vector<ServiceRequest> SignedAlertService::requests() const {
    std::lock_guard lock(impl_->requests_mutex);
    return impl_->requests;
}

void SignedAlertService::clear_requests() {
    std::lock_guard lock(impl_->requests_mutex);
    // Requests still being answered keep their records until the logger has seen them.
    impl_->requests.clear();
    // in_flight is emptied together with the requests, so a request still being answered when this
    // runs records no status anywhere.
    impl_->in_flight.clear();
}

alerts::ReceiverOptions receiver_options(const SignedAlertService& service,
                                         bool with_certificate) {
    alerts::ReceiverOptions options;
    if (with_certificate) options.certificate = service.certificate_document();
    options.ca_file = service.ca_file();
    // Plain http is allowed only when the service itself runs without TLS. For such a service
    // ca_file() is empty.
    options.allow_http = service.base_url().starts_with("http:");
    return options;
}

}  // namespace calvadi::testing
