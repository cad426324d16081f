#include "feeds/address_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace calvadi::feeds {
namespace {

// Answers each name from a script, one answer per call in turn (the last one repeats), and
// counts how often it was asked.
class ScriptedResolver final : public Resolver {
  public:
    explicit ScriptedResolver(std::vector<std::vector<std::string>> answers)
        : answers_(std::move(answers)) {}

    std::vector<IpAddress> resolve(const std::string& host, std::uint16_t port) const override {
        last_host = host;
        last_port = port;
        const std::size_t call = calls++;
        const auto& answer = answers_[std::min(call, answers_.size() - 1)];
        std::vector<IpAddress> addresses;
        for (const std::string& text : answer) addresses.push_back(*IpAddress::parse(text));
        return addresses;
    }

    mutable std::atomic<int> calls{0};
    mutable std::string last_host;
    mutable std::uint16_t last_port = 0;

  private:
    std::vector<std::vector<std::string>> answers_;
};

AddressGuard public_only(std::shared_ptr<const Resolver> resolver) {
    return AddressGuard(std::move(resolver), [](const IpAddress& a) { return is_public(a); });
}

// Numbers in odd forms, bracketed IPv6 forms and loopback names, resolved by the system's own
// resolver and refused by the address they come to.
TEST(AddressGuard, OddNumericHostsRefusedByTheirCanonicalAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://2130706433/", "127.0.0.1 resolves to a non-public address (127.0.0.1)"},
        {"http://0x7f.1/", "127.0.0.1 resolves to a non-public address (127.0.0.1)"},
        {"https://0177.0.0.1/feed", "127.0.0.1 resolves to a non-public address (127.0.0.1)"},
        {"http://127.1:8080/", "127.0.0.1 resolves to a non-public address (127.0.0.1)"},
        {"http://0/", "0.0.0.0 resolves to a non-public address (0.0.0.0)"},
        {"http://[::ffff:7f00:1]/",
         "[::ffff:7f00:1] resolves to a non-public address (::ffff:127.0.0.1)"},
        {"http://[::127.0.0.1]/", "[::127.0.0.1] resolves to a non-public address (::127.0.0.1)"},
        {"http://[64:ff9b::7f00:1]/",
         "[64:ff9b::7f00:1] resolves to a non-public address (64:ff9b::7f00:1)"},
        {"http://[fe80::1%25lo]/", "[fe80::1] resolves to a non-public address (fe80::1%lo)"},
    };
    const AddressGuard guard = AddressGuard::strict();
    for (const auto& [url, refusal] : cases) {
        const GuardedTarget target = guard.check(url);
        EXPECT_EQ(target.error, std::string(refusal) + "; feeds must point at the public internet")
            << url;
        EXPECT_TRUE(target.addresses.empty()) << url;
    }
    const GuardedTarget localhost = guard.check("https://LOCALHOST/feed.xml");
    const std::string prefix = "LOCALHOST resolves to a non-public address (";
    EXPECT_TRUE(localhost.error.starts_with(prefix + "127.0.0.1)") ||
                localhost.error.starts_with(prefix + "::1)"))
        << localhost.error;
}

TEST(AddressGuard, PublicHostPinnedToTheAddressesItWasCheckedWith) {
    auto resolver = std::make_shared<ScriptedResolver>(std::vector<std::vector<std::string>>{
        {"93.184.215.14", "2606:2800:21f:cb07::1"}, {"127.0.0.1"}});
    const AddressGuard guard = public_only(resolver);
    const GuardedTarget target = guard.check("HTTPS://Feeds.Example.org/news.xml?x=1");
    ASSERT_TRUE(target.ok()) << target.error;
    EXPECT_EQ(resolver->calls, 1);
    EXPECT_EQ(resolver->last_host, "Feeds.Example.org");
    EXPECT_EQ(resolver->last_port, 443);
    EXPECT_EQ(target.scheme, "https");
    EXPECT_EQ(target.url, "https://Feeds.Example.org/news.xml?x=1");
    EXPECT_EQ(target.resolve_entry, "Feeds.Example.org:443:93.184.215.14,[2606:2800:21f:cb07::1]");

    // At connect time only the checked addresses pass: the loopback address the name now
    // resolves to does not, whatever the resolver says later.
    EXPECT_TRUE(target.admits(*IpAddress::parse("93.184.215.14")));
    EXPECT_TRUE(target.admits(*IpAddress::parse("2606:2800:21f:cb07::1")));
    EXPECT_FALSE(target.admits(*IpAddress::parse("127.0.0.1")));
    EXPECT_FALSE(target.admits(*IpAddress::parse("93.184.215.15")));
    EXPECT_EQ(resolver->calls, 1);

    // Checked again (the next hop, the next refresh), the name's loopback answer is refused.
    EXPECT_EQ(guard.check("https://Feeds.Example.org/news.xml").error,
              "Feeds.Example.org resolves to a non-public address (127.0.0.1); feeds must point "
              "at the public internet");
    EXPECT_EQ(resolver->calls, 2);
}

TEST(AddressGuard, OneNonPublicAddressAmongPublicOnesRefusesTheHost) {
    auto resolver = std::make_shared<ScriptedResolver>(
        std::vector<std::vector<std::string>>{{"93.184.215.14", "100.64.1.1", "10.1.2.3"}});
    const GuardedTarget target = public_only(resolver).check("http://mixed.example:8080/");
    EXPECT_EQ(target.error,
              "mixed.example resolves to a non-public address (100.64.1.1); feeds must point at "
              "the public internet");
    EXPECT_EQ(resolver->last_port, 8080);
    EXPECT_FALSE(target.admits(*IpAddress::parse("93.184.215.14")));
}

TEST(AddressGuard, UnresolvableHosts) {
    EXPECT_EQ(AddressGuard::strict().check("https://no-such-host.invalid/feed").error,
              "cannot resolve no-such-host.invalid");
    auto silent = std::make_shared<ScriptedResolver>(std::vector<std::vector<std::string>>{{}});
    EXPECT_EQ(public_only(silent).check("https://example.org/").error,
              "cannot resolve example.org");
}

TEST(AddressGuard, OnlyHttpAndHttpsUrlsWithAHost) {
    auto resolver =
        std::make_shared<ScriptedResolver>(std::vector<std::vector<std::string>>{{"8.8.8.8"}});
    const AddressGuard guard = public_only(resolver);
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://example.org/feed", "only http:// and https:// addresses can be fetched"},
        {"file:///etc/passwd", "only http:// and https:// addresses can be fetched"},
        {"gopher://example.org/", "only http:// and https:// addresses can be fetched"},
        {"dict://127.0.0.1:6379/", "only http:// and https:// addresses can be fetched"},
        {"javascript:alert(1)", "that is not a valid URL"},
        {"http://exa mple.org/", "that is not a valid URL"},
        {"https://", "that is not a valid URL"},
        {"", "that is not a valid URL"},
    };
    for (const auto& [url, refusal] : cases) EXPECT_EQ(guard.check(url).error, refusal) << url;
    EXPECT_EQ(resolver->calls, 0);
    EXPECT_TRUE(guard.check("http://example.org/").ok());
    EXPECT_EQ(resolver->last_port, 80);
}

// A looser check is something only a caller builds: here, the loopback listener of a test.
TEST(AddressGuard, InjectedCheckDecidesAndLiteralHostsArePinnedToo) {
    const AddressGuard loopback_only(std::make_shared<SystemResolver>(), [](const IpAddress& a) {
        return a == *IpAddress::parse("127.0.0.1");
    });
    const GuardedTarget target = loopback_only.check("https://127.0.0.1:8443/feed.xml");
    ASSERT_TRUE(target.ok()) << target.error;
    EXPECT_EQ(target.resolve_entry, "127.0.0.1:8443:127.0.0.1");
    EXPECT_TRUE(target.admits(*IpAddress::parse("127.0.0.1")));
    EXPECT_FALSE(target.admits(*IpAddress::parse("127.0.0.2")));
    EXPECT_EQ(loopback_only.check("https://[::1]:8443/").error,
              "[::1] resolves to a non-public address (::1); feeds must point at the public "
              "internet");
}

}  // namespace
}  // namespace calvadi::feeds
