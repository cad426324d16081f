#include "support/loopback_feed_policy.h"

#include <utility>

namespace calvadi::testing {
namespace {

// Resolves through another resolver, for one port only.
class OnePortResolver final : public feeds::Resolver {
  public:
    OnePortResolver(std::shared_ptr<const feeds::Resolver> inner, std::uint16_t port)
        : inner_(std::move(inner)), port_(port) {}

    // A lookup on any other port, e.g. 443, yields an empty list without asking the inner
    // resolver.
    std::vector<IpAddress> resolve(const std::string& host, std::uint16_t port) const override {
        if (port != port_) return {};
        return inner_->resolve(host, port);
    }

  private:
    std::shared_ptr<const feeds::Resolver> inner_;
    std::uint16_t port_;
};

}  // namespace

feeds::FeedNetworkPolicy loopback_feed_policy(std::uint16_t port, std::string ca_file,
                                              std::shared_ptr<const feeds::Resolver> resolver,
                                              std::chrono::milliseconds timeout) {
    const IpAddress loopback = *IpAddress::parse("127.0.0.1");
    return {.guard = feeds::AddressGuard(
                std::make_shared<OnePortResolver>(std::move(resolver), port),
                [loopback](const IpAddress& address) { return address == loopback; }),
            .extra_ca_file = std::move(ca_file),
            .timeout = timeout};
}

}  // namespace calvadi::testing
