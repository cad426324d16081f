// A stand-in for the four research services on loopback, for the research client's tests and, as
// the research-api-service program, for tests that drive the real application from outside. It
// replays recorded answers of each service (tests/fixtures/research-api/) for any query, cut to
// the count asked for:
//
//   pubmed_base()     /entrez/eutils               esearch.fcgi, esummary.fcgi (retmax=0: the
//                                                   count alone, as an affiliation count asks)
//   europepmc_base()  /europepmc/webservices/rest  search (resultType=core or lite; pageSize)
//   ctgov_base()      /api/v2                      studies (pageSize)
//   gdelt_base()      /api/v2/doc/doc              the artlist, then synthetic hospital headlines
//                                                   (maxrecords)
//
// A query holding the word EMPTY_MARKER gets each service's empty answer. Served over http, or
// over https with a certificate made at start that is its own authority (a client trusts it
// through `ca_file()`). Every request is logged with its request line and decoded query, and
// every new connection is counted, so keep-alive reuse shows.
//
// Faults are scripted per path: a fault set for a path prefix plays on the requests whose path
// starts with it, until cleared or for the next few of them.
//
//   ResearchApiService service({.https = true});
//   http::perform({.url = service.pubmed_base() + "/esearch.fcgi?term=x&retmax=2",
//                  .ca_file = service.ca_file()});
//   service.set_fault("/entrez/eutils", ResearchFault::status_429, 1);
//   service.set_fault("/api/v2/doc/doc", ResearchFault::stall);   // until cleared
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calvadi::testing {

// A word that, anywhere in a query, makes every service answer with no records.
inline constexpr std::string_view EMPTY_MARKER = "zzzempty";

enum class ResearchFault {
    status_429,           // 429 with Retry-After
    status_500,           // 500
    status_503,           // 503 with Retry-After
    delay,                // the normal answer after `fault_delay`
    stall,                // half the body, then nothing for `stall`, then the connection closes
    truncated_json,       // the first half of the normal body, as a complete response
    huge_body,            // 50 MB of JSON-labelled body
    html_error,           // an HTML error page, status 200, labelled application/json
    redirect,             // 302 to the same resource under /elsewhere on this service
    invalid_utf8,         // the normal body with bytes that are not UTF-8 in its first string
    gdelt_rate_notice,    // GDELT's plain-text notice, with status 429
    gdelt_keyword_error,  // GDELT's plain-text keyword error, with status 200
};

// "status_429", ...: the names the service program's commands use.
std::string_view research_fault_name(ResearchFault fault);
std::optional<ResearchFault> research_fault_from_name(std::string_view name);

// The size of the huge_body fault's body.
inline constexpr std::size_t HUGE_BODY_BYTES = std::size_t{50} << 20;

struct ResearchApiServiceOptions {
    bool https = false;      // serve https with a certificate made at start
    std::uint16_t port = 0;  // 0: a free one
    // The Retry-After of the 429 and 503 faults, seconds.
    int retry_after_seconds = 1;
    std::chrono::milliseconds fault_delay{1'500};
    // How long the stall fault holds the connection (stopping the service ends it sooner).
    std::chrono::milliseconds stall{30'000};
};

// One request as the service received it.
struct ResearchRequest {
    std::string request_line;  // "GET /entrez/eutils/esearch.fcgi?db=pubmed&term=... HTTP/1.1"
    std::string method;
    std::string path;  // without the query
    // The query's parameters, percent-decoded, in the order sent.
    std::vector<std::pair<std::string, std::string>> query{};
    std::vector<std::pair<std::string, std::string>> headers{};  // names in lower case
    bool tls = false;
    std::size_t connection = 0;  // which connection it came on, counting from 1
    int status = 0;              // the status answered
    std::chrono::steady_clock::time_point arrived{};  // when its head was read

    // The first value of the query parameter `name`.
    std::optional<std::string> param(std::string_view name) const;
    std::optional<std::string> header(std::string_view lower_case_name) const;
};

class ResearchApiService {
  public:
    // Plays until cleared.
    static constexpr int ALWAYS = -1;

    explicit ResearchApiService(ResearchApiServiceOptions options = {});
    ~ResearchApiService();
    ResearchApiService(const ResearchApiService&) = delete;
    ResearchApiService& operator=(const ResearchApiService&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string base_url() const;
    std::string pubmed_base() const;     // base_url() + "/entrez/eutils"
    std::string europepmc_base() const;  // base_url() + "/europepmc/webservices/rest"
    std::string ctgov_base() const;      // base_url() + "/api/v2"
    std::string gdelt_base() const;      // base_url() + "/api/v2/doc/doc"
    // The certificate file a client names as its authority (https only; empty otherwise).
    std::string ca_file() const;

    // Plays `fault` on requests whose path starts with `path_prefix` ("/" for all), for the next
    // `responses` of them or until cleared (0 clears it); replaces the fault set before for the
    // same prefix.
    // Where several prefixes match, the longest wins.
    void set_fault(std::string path_prefix, ResearchFault fault, int responses = ALWAYS);
    void clear_fault(const std::string& path_prefix);
    void clear_faults();

    std::vector<ResearchRequest> requests() const;
    // Requests whose path starts with `path_prefix`.
    std::vector<ResearchRequest> requests_to(std::string_view path_prefix) const;
    // Connections opened to the service so far.
    std::size_t connections() const;
    // Forgets the requests and starts the connection count again.
    void clear_log();

    // Ends stalled answers and stops serving. The destructor does it too.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace calvadi::testing
