// The program's one HTTP client (libcurl underneath), for every outside request it makes: model
// downloads, a local model daemon, research sources, alert and feed channels, map archives.
//
// A transfer either completes, and `Response::error` is empty, or it fails, and `error` says why
// in words (connection refused, time-out, a refused redirect, the caller's cancel). It never
// throws for such failures. An HTTP status of 4xx or 5xx is not a transfer failure: the status,
// headers and body are there for the caller to judge.
//
// Redirects are followed by default, and each response of the chain (redirect hops included) is
// kept in `Response::chain`, since some servers put the header a caller needs (a file digest) on
// a redirect rather than on the final answer. A redirect may never leave https for plain http.
//
// Each call uses its own libcurl handle, so calls from several threads need no lock. TLS
// certificates and host names are always verified.
//
//   http::Request request{.url = "http://127.0.0.1:11434/api/tags"};
//   request.timeout = std::chrono::milliseconds(1500);
//   http::Response response = http::perform(request);
//   if (response.ok() && response.status == 200) ...
//
// A StreamingClient runs the same requests on libcurl's multi interface, so that another thread
// can end one at once (a long-lived event stream that the user switches off):
//
//   http::StreamingClient client;
//   request.on_body = [&](std::string_view chunk) { parser.feed(chunk); return true; };
//   client.perform(request, std::chrono::seconds(60));   // until closed, idle or client.stop()
//
// A PooledClient serves many threads at once from one keep-alive connection pool (the research
// sources, whose workers would otherwise each open their own connections):
//
//   http::PooledClient client({.user_agent = "calvadi-research"});
//   http::Response response = client.get(url, &cancel);   // cancel: std::atomic<bool>
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"

namespace calvadi::http {

struct Header {
    std::string name;
    std::string value;
};

// The status line and headers of one response.
struct ResponseHead {
    long status = 0;
    std::vector<Header> headers;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Request {
    std::string method = "GET";  // "HEAD" asks for no body
    std::string url{};
    std::vector<Header> headers{};
    std::string body{};  // sent for any method that carries one
    std::string user_agent = "calvadi";

    // Connecting (name lookup and handshakes included) may take this long.
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole transfer may take this long; zero means no limit.
    std::chrono::milliseconds timeout{0};
    // A transfer that receives nothing for this long fails; zero means no limit. This is the
    // read time-out of a long download, where a total limit would cut a slow but live transfer.
    std::chrono::seconds stall_timeout{0};

    // Comma-separated schemes the URL may use. Redirects may use the same, except that a
    // request that starts on https is only ever redirected to https.
    std::string protocols = "http,https";
    bool follow_redirects = true;
    long max_redirects = 8;

    // Asks for the bytes from this offset on ("Range: bytes=N-"). Whether the server honoured
    // it shows in the status: 206 when it did.
    std::optional<std::uint64_t> range_from{};

    // A certificate authority file to trust besides the system's (a local test server). Set
    // from code only: no setting reaches it.
    std::string ca_file{};

    // Pins host names to addresses checked beforehand ("host:port:address,address", as
    // CURLOPT_RESOLVE reads them), so the connection does not resolve those names again.
    std::vector<std::string> resolve{};
    // When set, asked about the address of every socket the transfer is about to open; false
    // refuses it, and the transfer fails without a connection attempt. A request with this check
    // never goes through a proxy, whose address would be the one checked.
    std::function<bool(const IpAddress&)> may_connect{};

    // Asks for a gzip-compressed body ("Accept-Encoding: gzip") and decompresses it on arrival;
    // the caps below then count compressed and decompressed bytes apart.
    bool accept_gzip = false;

    // Called with each complete response head, redirect hops included, in order. The last head
    // before the first body chunk is the one that the body belongs to.
    std::function<void(const ResponseHead&)> on_head{};
    // When set, the body goes here chunk by chunk instead of into `Response::body`; returning
    // false stops the transfer (it then fails with "cancelled").
    std::function<bool(std::string_view chunk)> on_body{};
    // Polled while the transfer runs, also while no data arrives; true stops it ("cancelled").
    std::function<bool()> should_cancel{};

    // A body kept in memory larger than this, after decompression, fails the transfer (a
    // misbehaving server cannot exhaust memory). Streamed bodies have no such cap.
    std::size_t max_body_bytes = std::size_t{64} << 20;
    // More body bytes than this on the wire, before decompression, fail the transfer; zero
    // means no limit.
    std::size_t max_wire_bytes = 0;
};

struct Response {
    std::string error;                // empty when the transfer completed
    bool cancelled = false;           // stopped by `on_body`, `should_cancel` or a client's stop
    bool idle = false;                // nothing arrived within a streaming client's idle time-out
    bool timed_out = false;           // the request's time-out ran out
    long status = 0;                  // of the last response; 0 when none arrived
    std::vector<Header> headers;      // of the last response
    std::vector<ResponseHead> chain;  // every response in order, the last one included
    std::string body;                 // empty when streamed through `on_body`
    std::string effective_url;        // where the last response came from

    bool ok() const { return error.empty(); }
    // A header of the last response, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

Response perform(const Request& request);

// Sets libcurl up for the process. Every request does so itself, but libcurl wants it done
// before a second thread exists: whatever starts threads that make requests calls it first.
void initialise_curl_once();

// `text` percent-encoded for a URL path segment or query value: every byte but letters, digits
// and "-._~" becomes %XX.
std::string escape_url_component(std::string_view text);

// Runs one request at a time on libcurl's multi interface. The body goes to `on_body` chunk by
// chunk as it arrives (or into `Response::body` without it), and `stop` from any thread ends the
// transfer in progress at once, even one blocked waiting for bytes.
class StreamingClient {
  public:
    StreamingClient();  // throws std::runtime_error when libcurl cannot make its handles
    ~StreamingClient();
    StreamingClient(const StreamingClient&) = delete;
    StreamingClient& operator=(const StreamingClient&) = delete;

    // Performs `request` like `http::perform`. With a non-zero `idle_timeout` the transfer fails
    // with `Response::idle` set once that long passes without a byte arriving, counted from the
    // start and from each byte since. After `stop` it fails with `cancelled` set.
    Response perform(const Request& request,
                     std::chrono::milliseconds idle_timeout = std::chrono::milliseconds{0});

    // Ends the transfer in progress and every later one; safe from any thread.
    void stop();
    bool stopped() const { return stopped_.load(); }

  private:
    void* multi_;  // CURLM*, kept out of this header
    std::atomic<bool> stopped_{false};
};

struct PoolOptions {
    std::string user_agent = "calvadi";
    // The whole transfer may take this long.
    std::chrono::milliseconds timeout{8'000};
    // A larger body fails the transfer.
    std::size_t max_body_bytes = std::size_t{8} << 20;
    // A certificate authority file to trust besides the system's (a local test server).
    std::string ca_file{};
};

// GET requests from any number of threads over one shared keep-alive connection pool (with the
// name and TLS session caches). Redirects are never followed: a 3xx comes back as its status.
// Plain http may only reach a loopback address, so nothing a caller sends crosses a network in
// clear; https may go anywhere.
class PooledClient {
  public:
    explicit PooledClient(PoolOptions options = {});  // throws std::runtime_error without libcurl
    ~PooledClient();  // every `get` must have returned
    PooledClient(const PooledClient&) = delete;
    PooledClient& operator=(const PooledClient&) = delete;

    // Once `cancel` (when given) turns true, the transfer ends within 100 ms, failing with
    // "cancelled".
    Response get(const std::string& url, const std::atomic<bool>* cancel = nullptr) const;

    const PoolOptions& options() const { return options_; }

  private:
    struct Share;
    PoolOptions options_;
    std::unique_ptr<Share> share_;
};

}  // namespace calvadi::http
