#include "support/research_api_service.h"

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "support/range_server/tls_identity.h"
#include "support/research_api_service/fault_script.h"
#include "support/research_api_service/research_samples.h"

namespace calvadi::testing {
namespace {

// The samples are loaded from this directory when Impl is built.
const std::filesystem::path FIXTURES = RESEARCH_API_FIXTURES_DIR;

constexpr std::string_view PUBMED_PATH = "/entrez/eutils";
constexpr std::string_view EUROPEPMC_PATH = "/europepmc/webservices/rest";
constexpr std::string_view CTGOV_PATH = "/api/v2";
constexpr std::string_view GDELT_PATH = "/api/v2/doc/doc";
// Where the redirect fault sends a request; served like the path after it.
constexpr std::string_view ELSEWHERE = "/elsewhere";

// Each open connection holds a server thread: a research client's pool of keep-alive
// connections, one-off clients, and stalled answers, all at once.
constexpr std::size_t SERVER_THREADS = 32;
// A keep-alive connection serves up to 100,000 requests and stays open for 30 seconds idle. A
// client's pool therefore keeps reusing its connections, which makes connections() meaningful.
constexpr std::size_t KEEP_ALIVE_REQUESTS = 100'000;
constexpr time_t KEEP_ALIVE_SECONDS = 30;

// The count a request asks for when it names none.
constexpr std::size_t DEFAULT_COUNT = 20;
// Each write of the huge body is at most 65,536 bytes.
constexpr std::size_t CHUNK = 64 << 10;

constexpr const char* JSON_TYPE = "application/json";
// Served with the JSON content type by the html_error fault, so a client that trusts the header
// gets a page it cannot parse.
constexpr const char* HTML_ERROR_PAGE =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
    "<body><h1>Bad Gateway</h1><p>The proxy server received an invalid response.</p></body>"
    "</html>\n";

// mkdtemp replaces the X's in place, so pattern ends up naming the new directory; stop removes it.
std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "research-api-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The query of a request target, decoded, in the order sent.
std::vector<std::pair<std::string, std::string>> decoded_query(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> query;
    const auto question = target.find('?');
    if (question == std::string::npos) return query;
    const std::string fields = target.substr(question + 1);
    for (const auto field : split(fields, "&")) {
        if (field.empty()) continue;
        const auto equals = field.find('=');
        const std::string name(field.substr(0, equals));
        const std::string value(equals == std::string_view::npos ? "" : field.substr(equals + 1));
        query.emplace_back(httplib::detail::decode_url(name, true),
                           httplib::detail::decode_url(value, true));
    }
    return query;
}

// A missing, unparsable or negative value gives the default: "retmax=abc" and "retmax=-1" both ask
// for 20.
std::size_t count_param(const httplib::Request& request, const char* name) {
    if (!request.has_param(name)) return DEFAULT_COUNT;
    const auto number = parse_whole_number(request.get_param_value(name));
    return number && *number >= 0 ? static_cast<std::size_t>(*number) : DEFAULT_COUNT;
}

// Whether any query value holds the empty marker.
bool asks_for_nothing(const httplib::Request& request) {
    return std::any_of(request.params.begin(), request.params.end(), [](const auto& param) {
        return to_lower(param.second).find(EMPTY_MARKER) != std::string::npos;
    });
}

// Bytes that are not UTF-8 at the start of the body's first string value.
std::string with_invalid_utf8(std::string body) {
    auto at = body.find("\":");
    if (at == std::string::npos) return body + "\xff\xfe";
    at = body.find('"', at + 2);
    if (at == std::string::npos) return body + "\xff\xfe";
    body.insert(at + 1, "\xff\xfe\xc3\x28");
    return body;
}

}  // namespace

// Linear search over the decoded query; with a repeated name, the first occurrence wins.
std::optional<std::string> ResearchRequest::param(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// Matches only lower-case names, because record_arrival lowercases every header name it stores.
std::optional<std::string> ResearchRequest::header(std::string_view lower_case_name) const {
    for (const auto& [key, value] : headers) {
        if (key == lower_case_name) return value;
    }
    return std::nullopt;
}

struct ResearchApiService::Impl {
    explicit Impl(ResearchApiServiceOptions given) : options(given), samples(FIXTURES) {}

    void install(httplib::Server& server);
    void record_arrival(const httplib::Request& request);
    void record_status(const httplib::Request& request, int status);
    void answer(const httplib::Request& request, httplib::Response& response);
    // The normal answer of the service the path belongs to; false for an unknown path.
    bool replay(const std::string& path, const httplib::Request& request, std::string& body);
    void play(ResearchFault fault, const httplib::Request& request, std::string body,
              httplib::Response& response);
    // Waits until `pause` has passed or the service stops; false when it stopped.
    bool wait(std::chrono::milliseconds pause);

    std::string url() const {
        return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
    }
    void stop();

    const ResearchApiServiceOptions options;
    const ResearchSamples samples;
    FaultScript faults;

    mutable std::mutex log_mutex;  // guards requests, in_flight, connection_of
    std::vector<ResearchRequest> requests;
    // The value is an index into requests. The key is the Request's address, valid only until the
    // logger erases it once the response has gone out.
    std::map<const httplib::Request*, std::size_t> in_flight;  // request -> its record
    // Client port -> connection number. While a connection is open its port is its own, and the
    // system does not hand a closed one out again for a long while.
    std::map<int, std::size_t> connection_of;

    std::mutex stop_mutex;  // guards stopping
    std::condition_variable stop_signal;
    // Once set, it stays set; wait then returns at once for any later pause.
    bool stopping = false;

    std::filesystem::path tls_dir;
    std::optional<LoopbackTls> tls;
    std::unique_ptr<httplib::Server> server;
    int port = 0;
    std::thread server_thread;
    // Lets an explicit stop and the destructor both call stop while the sequence runs only once.
    std::once_flag stopped;
};

void ResearchApiService::Impl::install(httplib::Server& server) {
    // Each server thread holds one open connection, so more than 32 open connections wait for a
    // free thread.
    server.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    server.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    server.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    // Small answers go out at once: with Nagle's delay each one waited some 40 ms for an ack.
    server.set_tcp_nodelay(true);
    // Returning Unhandled lets routing go on to the GET handler after the arrival is logged.
    server.set_pre_routing_handler([this](const auto& request, auto&) {
        record_arrival(request);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Runs after a response is written. It overwrites the status answer recorded, then drops the
    // in-flight entry so a reused Request address cannot reach an old record.
    server.set_logger([this](const auto& request, const auto& response) {
        record_status(request, response.status);
        std::lock_guard lock(log_mutex);
        in_flight.erase(&request);
    });
    // Only GET is routed. The ".*" pattern takes every path, and answer sends unknown ones a JSON
    // 404.
    server.Get(".*", [this](const auto& request, auto& response) { answer(request, response); });
}

void ResearchApiService::Impl::record_arrival(const httplib::Request& request) {
    ResearchRequest seen{
        .request_line = request.method + " " + request.target + " " + request.version,
        .method = request.method,
        .path = request.path,
        .query = decoded_query(request.target),
        .tls = tls.has_value(),
        .arrived = std::chrono::steady_clock::now()};
    for (const auto& [name, value] : request.headers)
        seen.headers.emplace_back(to_lower(name), value);
    std::lock_guard lock(log_mutex);
    // Ports get numbers in order of first appearance, and try_emplace keeps a port's existing
    // number. Ports 5001, 5002 and 5001 give connections 1, 2 and 1.
    const std::size_t next = connection_of.size() + 1;
    seen.connection = connection_of.try_emplace(request.remote_port, next).first->second;
    // The index is taken before push_back, so it is the position of the record about to be added.
    in_flight[&request] = requests.size();
    requests.push_back(std::move(seen));
}

void ResearchApiService::Impl::record_status(const httplib::Request& request, int status) {
    std::lock_guard lock(log_mutex);
    const auto found = in_flight.find(&request);
    // Nothing happens if the entry is gone, for example after clear_log emptied the log while the
    // request was in flight.
    if (found != in_flight.end()) requests[found->second].status = status;
}

bool ResearchApiService::Impl::replay(const std::string& path, const httplib::Request& request,
                                      std::string& body) {
    // The empty marker makes each service build an empty result for its count.
    const bool empty = asks_for_nothing(request);
    const std::string pubmed(PUBMED_PATH);
    if (path == pubmed + "/esearch.fcgi") {
        body = samples.esearch(count_param(request, "retmax"), empty);
    } else if (path == pubmed + "/esummary.fcgi") {
        const std::string ids = request.get_param_value("id");
        std::vector<std::string> wanted;
        // "id=1, 2" asks for "1" and "2"; spaces around each id are trimmed.
        for (const auto id : split(ids, ",")) wanted.emplace_back(trim(id));
        body = samples.esummary(wanted);
    } else if (path == std::string(EUROPEPMC_PATH) + "/search") {
        body = samples.europepmc(count_param(request, "pageSize"),
                                 request.get_param_value("resultType") == "core", empty);
    } else if (path == GDELT_PATH) {
        body = samples.artlist(count_param(request, "maxrecords"), empty);
    } else if (path == std::string(CTGOV_PATH) + "/studies") {
        body = samples.studies(count_param(request, "pageSize"), empty);
    } else {
        return false;
    }
    return true;
}

void ResearchApiService::Impl::answer(const httplib::Request& request,
                                      httplib::Response& response) {
    // "/elsewhere/api/v2/studies" is served as "/api/v2/studies".
    const std::string path =
        request.path.starts_with(ELSEWHERE) ? request.path.substr(ELSEWHERE.size()) : request.path;
    std::string body;
    // An unknown path gets a 404 before any fault is taken, so faults set for it are left
    // untouched.
    if (!replay(path, request, body)) {
        response.status = 404;
        response.set_content("{\"error\": \"no such resource\"}", JSON_TYPE);
        return;
    }
    // Requests that arrive through the redirect never take a fault, so the redirected retry gets
    // the normal answer instead of being redirected again.
    const auto fault = request.path.starts_with(ELSEWHERE) ? std::nullopt : faults.take(path);
    if (fault) {
        play(*fault, request, std::move(body), response);
    } else {
        response.set_content(body, JSON_TYPE);
    }
    // Recorded here too, since a response cut short is never logged by the server.
    record_status(request, response.status == -1 ? 200 : response.status);
}

void ResearchApiService::Impl::play(ResearchFault fault, const httplib::Request& request,
                                    std::string body, httplib::Response& response) {
    const std::string retry_after = std::to_string(options.retry_after_seconds);
    switch (fault) {
        case ResearchFault::status_429:
            response.status = 429;
            response.set_header("Retry-After", retry_after);
            response.set_content("{\"error\": \"too many requests\"}", JSON_TYPE);
            return;
        case ResearchFault::status_500:
            response.status = 500;
            response.set_content("{\"error\": \"internal error\"}", JSON_TYPE);
            return;
        case ResearchFault::status_503:
            response.status = 503;
            response.set_header("Retry-After", retry_after);
            response.set_content("{\"error\": \"service unavailable\"}", JSON_TYPE);
            return;
        case ResearchFault::delay:
            // On stop, the wait ends early and the body is sent without further delay.
            wait(options.fault_delay);
            response.set_content(body, JSON_TYPE);
            return;
        case ResearchFault::stall: {
            // The size is read before body is moved into the provider. The announced length is the
            // full size, but only half is written, so the client sees a body cut short.
            const std::size_t size = body.size();
            response.set_content_provider(
                size, JSON_TYPE,
                [this, body = std::move(body)](std::size_t, std::size_t, httplib::DataSink& sink) {
                    sink.write(body.data(), body.size() / 2);
                    wait(options.stall);
                    return false;  // closes the connection with the body unfinished
                });
            return;
        }
        case ResearchFault::truncated_json:
            // The Content-Length matches the half that is sent, so the transfer completes but the
            // JSON inside it is broken off.
            response.set_content(body.substr(0, body.size() / 2), JSON_TYPE);
            return;
        case ResearchFault::huge_body:
            // The first chunk is "[" followed by spaces, and every later chunk is all spaces; the
            // bracket is never closed. Each call writes at most what is left, so the last write
            // ends exactly at HUGE_BODY_BYTES. A failed write, when the client is gone, ends the
            // transfer.
            response.set_content_provider(
                HUGE_BODY_BYTES, JSON_TYPE,
                [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    const std::string chunk =
                        offset == 0 ? "[" + std::string(CHUNK - 1, ' ') : std::string(CHUNK, ' ');
                    const std::size_t left = HUGE_BODY_BYTES - offset;
                    return sink.write(chunk.data(), std::min(left, chunk.size()));
                });
            return;
        case ResearchFault::html_error: response.set_content(HTML_ERROR_PAGE, JSON_TYPE); return;
        case ResearchFault::redirect:
            // The target keeps its query, so the retry at /elsewhere asks the same question.
            response.set_redirect(url() + std::string(ELSEWHERE) + request.target);
            return;
        case ResearchFault::invalid_utf8:
            response.set_content(with_invalid_utf8(std::move(body)), JSON_TYPE);
            return;
        case ResearchFault::gdelt_rate_notice:
            response.status = 429;
            // A 429 with a plain-text notice instead of JSON.
            response.set_content(samples.gdelt_rate_notice(), "text/plain; charset=utf-8");
            return;
        case ResearchFault::gdelt_keyword_error:
            // Plain text with the default status, so only the body shows the error.
            response.set_content(samples.gdelt_keyword_error(), "text/plain; charset=utf-8");
            return;
    }
}

// wait_for with a predicate returns true when stopping became set. For example, a stop during a
// 5-second pause wakes the waiter, which returns false at once.
bool ResearchApiService::Impl::wait(std::chrono::milliseconds pause) {
    std::unique_lock lock(stop_mutex);
    return !stop_signal.wait_for(lock, pause, [this] { return stopping; });
}

void ResearchApiService::Impl::stop() {
    // Stopping is set and announced before server->stop, so handlers blocked in wait return and
    // the thread pool can finish. `server` may be null when the constructor failed before creating
    // it.
    std::call_once(stopped, [this] {
        {
            std::lock_guard lock(stop_mutex);
            stopping = true;
        }
        stop_signal.notify_all();  // stalled and delayed answers end, so the threads can finish
        if (server) server->stop();
        if (server_thread.joinable()) server_thread.join();
        if (!tls_dir.empty()) std::filesystem::remove_all(tls_dir);
    });
}

ResearchApiService::ResearchApiService(ResearchApiServiceOptions options)
    : impl_(std::make_unique<Impl>(options)) {
    Impl& impl = *impl_;
    try {
        if (options.https) {
            impl.tls_dir = make_temp_dir();
            // Writes cert.pem and key.pem into the temporary directory, and the SSLServer then
            // loads both from there.
            impl.tls.emplace(impl.tls_dir);
            impl.server = std::make_unique<httplib::SSLServer>(impl.tls->cert_file.c_str(),
                                                               (impl.tls_dir / "key.pem").c_str());
            if (!impl.server->is_valid())
                throw std::runtime_error("research API: TLS setup failed");
        } else {
            impl.server = std::make_unique<httplib::Server>();
        }
        impl.install(*impl.server);
        // Port 0 lets bind_to_any_port choose a free port and return it. A given port is kept if
        // binding succeeds, and becomes -1 otherwise.
        impl.port =
            options.port == 0
                ? impl.server->bind_to_any_port("127.0.0.1")
                : (impl.server->bind_to_port("127.0.0.1", options.port) ? options.port : -1);
        if (impl.port <= 0) throw std::runtime_error("research API: cannot listen on 127.0.0.1");
        // The thread holds a reference to the Impl on the heap owned by impl_, which stays put
        // until the destructor has joined the thread.
        impl.server_thread = std::thread([&impl] { impl.server->listen_after_bind(); });
        // A stop before the accept loop runs would be lost, and the join would wait for ever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!impl.server->is_running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("research API: the server did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (...) {
        impl.stop();
        throw;
    }
}

ResearchApiService::~ResearchApiService() { stop(); }

void ResearchApiService::stop() { impl_->stop(); }

std::string ResearchApiService::base_url() const { return impl_->url(); }
std::string ResearchApiService::pubmed_base() const {
    return base_url() + std::string(PUBMED_PATH);
}
std::string ResearchApiService::europepmc_base() const {
    return base_url() + std::string(EUROPEPMC_PATH);
}
std::string ResearchApiService::ctgov_base() const { return base_url() + std::string(CTGOV_PATH); }
std::string ResearchApiService::gdelt_base() const { return base_url() + std::string(GDELT_PATH); }

std::string ResearchApiService::ca_file() const {
    // Empty for a plain-http service.
    return impl_->tls ? impl_->tls->cert_file.string() : std::string();
}

void ResearchApiService::set_fault(std::string path_prefix, ResearchFault fault, int responses) {
    impl_->faults.set(std::move(path_prefix), fault, responses);
}

void ResearchApiService::clear_fault(const std::string& path_prefix) {
    impl_->faults.clear(path_prefix);
}

void ResearchApiService::clear_faults() { impl_->faults.clear_all(); }

std::vector<ResearchRequest> ResearchApiService::requests() const {
    std::lock_guard lock(impl_->log_mutex);
    return impl_->requests;
}

// Copies the log under the lock through requests(), then filters it by plain prefix. The ctgov
// base "/api/v2" therefore also matches requests to the gdelt path beneath it.
std::vector<ResearchRequest> ResearchApiService::requests_to(std::string_view path_prefix) const {
    std::vector<ResearchRequest> matching;
    for (auto& request : requests()) {
        if (request.path.starts_with(path_prefix)) matching.push_back(std::move(request));
    }
    return matching;
}

// Counts distinct client ports seen since start or since the last clear_log.
std::size_t ResearchApiService::connections() const {
    std::lock_guard lock(impl_->log_mutex);
    return impl_->connection_of.size();
}

// Clearing in_flight drops the statuses of requests still being answered. Connection numbers start
// again from 1.
void ResearchApiService::clear_log() {
    std::lock_guard lock(impl_->log_mutex);
    impl_->requests.clear();
    impl_->in_flight.clear();
    impl_->connection_of.clear();
}

}  // namespace calvadi::testing
