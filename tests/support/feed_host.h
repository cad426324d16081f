// An HTTPS feed publisher on 127.0.0.1 for the feed reader's tests, in process or as the
// feed-host program. It serves the files of a folder (tests/fixtures/feeds by default) under
// their names, with a certificate made at start that is its own authority (a client trusts it
// through `ca_file()`), and plays faults on the paths they are set for:
//
//   FeedHost host({.dir = fixtures});
//   host.set_fault("/news.xml", {.kind = FeedFault::redirect_chain, .size = 3});
//   host.url("/news.xml")    // -> 302 /hop/2/news.xml -> ... -> /hop/0/news.xml: the file
//
// Every request is recorded, so a test can tell which hops arrived and what they asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calvadi::testing {

enum class FeedFault {
    redirect_chain,     // `size` redirects (302, absolute-path Location) before the file
    redirect_to_http,   // 302 to the same path over plain http
    redirect_to_other,  // 302 to the same path on 127.0.0.2, which a loopback policy refuses
    redirect_no_location,  // 302 without a Location header
    status,             // the status `size`, no body
    sized_body,         // a valid RSS document of exactly `size` bytes
    lying_length,       // a sized body sent chunked under a "Content-Length: 64" header
    gzip,               // the file gzip-compressed, "Content-Encoding: gzip"
    not_gzip,           // the file as it is, under "Content-Encoding: gzip"
    gzip_bomb,          // a few kilobytes that inflate to `size` bytes (64 MiB when 0)
    slow_drip,          // the head of a document, then one byte per drip interval, never ending
    no_answer,          // reads the request and answers nothing until the host stops
};

struct FaultSpec {
    FeedFault kind;
    std::size_t size = 0;
};

std::optional<FeedFault> feed_fault_from_name(std::string_view name);

struct FeedHostOptions {
    std::filesystem::path dir{};  // empty: tests/fixtures/feeds of the source tree
    std::chrono::milliseconds drip_interval{50};
};

struct FeedHostRequest {
    std::string path;
    std::map<std::string, std::string> headers{};  // names in lower case

    std::optional<std::string> header(const std::string& lower_case_name) const;
};

class FeedHost {
  public:
    explicit FeedHost(FeedHostOptions options = {});  // throws std::runtime_error
    ~FeedHost();
    FeedHost(const FeedHost&) = delete;
    FeedHost& operator=(const FeedHost&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "https://127.0.0.1:PORT"
    std::string url(std::string_view path) const;
    std::string ca_file() const;

    void set_fault(const std::string& path, FaultSpec fault);
    void clear_fault(const std::string& path);

    std::vector<FeedHostRequest> requests() const;

    // Ends drips and silent answers and stops serving; the destructor does it too.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A minimal RSS document padded with white space to exactly `bytes` bytes.
std::string rss_of_size(std::size_t bytes);

}  // namespace calvadi::testing
