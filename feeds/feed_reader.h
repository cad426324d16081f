// Fetching a feed at an address a user typed in: https only, every address of every hop public
// and pinned (feeds/address_guard), redirects followed by hand, the body capped, then parsed.
// Failures are answers, never exceptions, because a refresh walks every subscription and one
// dead publisher must not stop the others.
//
//   FeedReader reader;                               // the strict network policy
//   Json result = reader.fetch_feed("https://example.org/feed.xml");
//   if (result["ok"]) ... result["items"] ...
//
// The program only ever builds the strict policy. Tests that need a feed on a loopback stand-in
// inject a looser one of their own (tests/support); no request, setting or environment variable
// loosens the guard.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "feeds/address_guard.h"

namespace calvadi::feeds {

using Json = json::Json;

// Where a feed may be fetched from: the address guard (resolver and address check), and a
// certificate authority to trust besides the system's, set by tests only; and how long each
// request may take in all, shortened by tests only.
struct FeedNetworkPolicy {
    AddressGuard guard;
    std::string extra_ca_file{};
    std::chrono::milliseconds timeout{15'000};

    static FeedNetworkPolicy strict();
};

class FeedReader {
  public:
    explicit FeedReader(FeedNetworkPolicy policy = FeedNetworkPolicy::strict());

    // Success {"url", "ok": true, "error": null, "title", "items", "took_ms"}; failure
    // {"url", "ok": false, "error": text, "items": [], "title": ""}. Never throws.
    Json fetch_feed(std::string_view url) const;

  private:
    FeedNetworkPolicy policy_;
};

}  // namespace calvadi::feeds
