// The feed network policy of the feed reader's tests: a feed host on 127.0.0.1 is admitted on its
// own port only, and its certificate authority is trusted. Never linked into the program, which
// only ever builds the strict policy.
//
//   FeedReader reader(loopback_feed_policy(host.port(), host.ca_file()));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "feeds/address_guard.h"
#include "feeds/feed_reader.h"

namespace calvadi::testing {

// `resolver` answers for every host name (the system's by default); a port other than `port`
// resolves to nothing, and an address other than 127.0.0.1 is refused.
feeds::FeedNetworkPolicy loopback_feed_policy(
    std::uint16_t port, std::string ca_file,
    std::shared_ptr<const feeds::Resolver> resolver = std::make_shared<feeds::SystemResolver>(),
    std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace calvadi::testing
