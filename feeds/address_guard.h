// The address guard in front of every request to an address a user typed in (a feed). It splits
// the URL with libcurl's own URL parser, so that the guard and the connection read the same host,
// resolves that host once, refuses the URL unless every address passes the address check, and
// hands back what pins the request to the addresses it checked: a `CURLOPT_RESOLVE` entry, so the
// connection does not resolve the name again (a host that answers a public address to the guard
// and a loopback one to the connection gains nothing), and a check to run again on the address of
// every socket the connection opens.
//
//   const AddressGuard guard = AddressGuard::strict();
//   GuardedTarget target = guard.check("https://example.org/feed.xml");
//   if (!target.error.empty()) refuse(target.error);
//   // CURLOPT_RESOLVE: target.resolve_entry; CURLOPT_OPENSOCKETFUNCTION: target.admits(address)
//
// The program only ever builds the strict guard; a looser address check exists for tests alone,
// which construct one themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"

namespace calvadi::feeds {

// Turns a host name into the addresses a TCP connection to it may use.
class Resolver {
  public:
    virtual ~Resolver() = default;
    // Every address of `host` for a stream connection to `port`; empty when it cannot be resolved.
    virtual std::vector<IpAddress> resolve(const std::string& host, std::uint16_t port) const = 0;
};

// The system's resolver (getaddrinfo): host names, numeric addresses in every form it reads
// ("127.1", "0x7f.1", "2130706433"), "localhost" and scoped IPv6 addresses ("fe80::1%lo").
class SystemResolver final : public Resolver {
  public:
    std::vector<IpAddress> resolve(const std::string& host, std::uint16_t port) const override;
};

// Whether a request may connect to an address.
using AddressCheck = std::function<bool(const IpAddress&)>;

// A URL that passed the guard, with what pins its request; or, with `error` set, a refusal whose
// text is meant for the user.
struct GuardedTarget {
    std::string error{};
    std::string url{};     // as libcurl reassembled it
    std::string scheme{};  // lower case
    std::string host{};    // as libcurl reads it: "example.org", "127.0.0.1", "[fe80::1]"
    std::uint16_t port = 0;
    std::vector<IpAddress> addresses{};  // every address the host resolved to, all admitted
    // "host:port:address,address" for CURLOPT_RESOLVE; empty for an IPv6 literal host, which
    // libcurl connects to without resolving anything.
    std::string resolve_entry{};

    bool ok() const { return error.empty(); }
    // The connect-time check: `address` is one of the addresses that were checked, and passes
    // the guard's address check again.
    bool admits(const IpAddress& address) const;

  private:
    friend class AddressGuard;
    AddressCheck check_{};
};

class AddressGuard {
  public:
    AddressGuard(std::shared_ptr<const Resolver> resolver, AddressCheck check);

    // The guard the program uses: the system resolver, and public addresses only.
    static AddressGuard strict();

    // Splits, resolves and checks `url`; never throws for a bad URL or host.
    GuardedTarget check(std::string_view url) const;

  private:
    std::shared_ptr<const Resolver> resolver_;
    AddressCheck check_;
};

}  // namespace calvadi::feeds
