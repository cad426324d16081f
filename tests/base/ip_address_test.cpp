/*
 * Tests IpAddress parsing, its canonical text, construction from socket addresses, and the
 * is_public classification. Two tables list each refused block at its edges with the admitted
 * addresses beside it, and one helper parses each row and compares is_public with the expected
 * flag. A further table pairs accepted texts with their canonical form and maps refused ones to an
 * empty string, so one loop covers both outcomes. A socket address must give the same value as
 * parsing the matching text, zone included, and a family that is not IP gives nothing.
 */
#include "base/ip_address.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace calvadi {
namespace {

// One table row: an address literal that must parse, and whether is_public should admit it.
struct Case {
    const char* address;
    bool is_public;
};

// Each refused block by its first and last address, with the neighbours just outside it.
constexpr Case V4_BOUNDARIES[] = {
    {"0.0.0.0", false},         {"0.255.255.255", false},   {"1.0.0.0", true},
    {"9.255.255.255", true},    {"10.0.0.0", false},        {"10.255.255.255", false},
    {"11.0.0.0", true},         {"100.63.255.255", true},   {"100.64.0.0", false},
    {"100.127.255.255", false}, {"100.128.0.0", true},      {"126.255.255.255", true},
    {"127.0.0.0", false},       {"127.255.255.255", false}, {"128.0.0.0", true},
    {"169.253.255.255", true},  {"169.254.0.0", false},     {"169.254.169.254", false},
    {"169.254.255.255", false}, {"169.255.0.0", true},      {"172.15.255.255", true},
    {"172.16.0.0", false},      {"172.31.255.255", false},  {"172.32.0.0", true},
    {"191.255.255.255", true},  {"192.0.0.0", false},       {"192.0.0.255", false},
    {"192.0.1.0", true},        {"192.0.1.255", true},      {"192.0.2.0", false},
    {"192.0.2.255", false},     {"192.0.3.0", true},        {"192.31.195.255", true},
    {"192.31.196.0", false},    {"192.31.196.255", false},  {"192.31.197.0", true},
    {"192.52.192.255", true},   {"192.52.193.0", false},    {"192.52.193.255", false},
    {"192.52.194.0", true},     {"192.88.98.255", true},    {"192.88.99.0", false},
    {"192.88.99.255", false},   {"192.88.100.0", true},     {"192.167.255.255", true},
    {"192.168.0.0", false},     {"192.168.255.255", false}, {"192.169.0.0", true},
    {"192.175.47.255", true},   {"192.175.48.0", false},    {"192.175.48.255", false},
    {"192.175.49.0", true},     {"198.17.255.255", true},   {"198.18.0.0", false},
    {"198.19.255.255", false},  {"198.20.0.0", true},       {"198.51.99.255", true},
    {"198.51.100.0", false},    {"198.51.100.255", false},  {"198.51.101.0", true},
    {"203.0.112.255", true},    {"203.0.113.0", false},     {"203.0.113.255", false},
    {"203.0.114.0", true},      {"223.255.255.255", true},  {"224.0.0.0", false},
    {"239.255.255.255", false}, {"240.0.0.0", false},       {"255.255.255.255", false},
    {"8.8.8.8", true},
};

// Read by the same rule as the IPv4 table: for example 2001:db8:: through 2001:db8:ffff:…:ffff are
// refused while 2001:db7:ffff:…:ffff and 2001:db9:: on either side are admitted, and 2000:: is
// admitted while 4000:: is not.
constexpr Case V6_BOUNDARIES[] = {
    // Outside global unicast: all refused, the mapped and compatible forms of a public IPv4
    // address included.
    {"::", false},
    {"::1", false},
    {"::127.0.0.1", false},
    {"::8.8.8.8", false},
    {"::ffff:8.8.8.8", false},
    {"fc00::", false},
    {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fe80::1", false},
    {"fec0::1", false},
    {"ff02::1", false},
    {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"4000::", false},
    // NAT64 is judged by the IPv4 address inside it; the local-use NAT64 block is not global.
    {"64:ff9b::8.8.8.8", true},
    {"64:ff9b::7f00:1", false},
    {"64:ff9b::a9fe:a9fe", false},
    {"64:ff9b::1:808:808", false},
    {"64:ff9b:1::808:808", false},
    // Inside global unicast.
    {"2000::", true},
    {"2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"2001::", false},
    {"2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"2001:200::", true},
    {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"2001:db8::", false},
    {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"2001:db9::", true},
    {"2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"2002::", false},
    {"2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"2003::", true},
    {"2620:4f:7fff:ffff:ffff:ffff:ffff:ffff", true},
    {"2620:4f:8000::", false},
    {"2620:4f:8000:ffff:ffff:ffff:ffff:ffff", false},
    {"2620:4f:8001::", true},
    {"3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"3fff::", false},
    {"3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"3fff:1000::", true},
    {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"2606:4700:4700::1111", true},
};

// A failed ASSERT returns only from this helper, so the calling loop still checks the remaining
// rows.
void expect_classified(const Case& c) {
    const std::optional<IpAddress> address = IpAddress::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_public(*address), c.is_public) << c.address;
}

TEST(IpAddress, IPv4BlocksRefusedEdgeToEdgeAndTheirNeighboursAdmitted) {
    for (const Case& c : V4_BOUNDARIES) expect_classified(c);
}

TEST(IpAddress, IPv6OutsideGlobalUnicastAndItsSpecialBlocksRefused) {
    for (const Case& c : V6_BOUNDARIES) expect_classified(c);
}

// Worked examples: 2001:0DB8:0000:0000::0001 becomes 2001:db8::1, lowercase with leading zeros
// dropped and the zero run compressed; an IPv4-mapped tail prints dotted, while the same tail
// under 64:ff9b:: prints in hex. A zone is kept only after an IPv6 address and only when
// non-empty, and short, integer, hex, bracketed and named forms are all refused.
TEST(IpAddress, CanonicalText) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.001.1", ""},  // leading zeros are the resolver's business, not a literal
        {"10.0.0.1", "10.0.0.1"},
        {"2001:0DB8:0000:0000::0001", "2001:db8::1"},
        {"::FFFF:7f00:1", "::ffff:127.0.0.1"},
        {"0:0:0:0:0:0:7f00:1", "::127.0.0.1"},
        {"64:ff9b::127.0.0.1", "64:ff9b::7f00:1"},
        {"fe80::1%lo", "fe80::1%lo"},
        {"fe80::1%", ""},
        {"10.0.0.1%lo", ""},
        {"127.1", ""},
        {"2130706433", ""},
        {"0x7f.0.0.1", ""},
        {"[::1]", ""},
        {"localhost", ""},
        {"", ""},
    };
    for (const auto& [text, canonical] : cases) {
        const std::optional<IpAddress> address = IpAddress::parse(text);
        // A refused text yields nullopt and is compared as an empty string.
        EXPECT_EQ(address ? address->text() : "", canonical) << text;
    }
}

TEST(IpAddress, FromSocketAddressesWithTheirZone) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // The four bytes in network order; the result must equal the parsed literal, text and value
    // alike.
    const std::uint8_t v4[] = {169, 254, 169, 254};
    std::memcpy(&in.sin_addr, v4, 4);
    const auto from_v4 = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in));
    ASSERT_TRUE(from_v4);
    EXPECT_EQ(from_v4->text(), "169.254.169.254");
    EXPECT_EQ(*from_v4, *IpAddress::parse("169.254.169.254"));

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr.s6_addr[0] = 0xfe;
    in6.sin6_addr.s6_addr[1] = 0x80;
    in6.sin6_addr.s6_addr[15] = 1;
    // The scope id is the index of the loopback interface, and must compare equal to the zone
    // written as %lo.
    in6.sin6_scope_id = if_nametoindex("lo");
    const auto from_v6 = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in6));
    ASSERT_TRUE(from_v6);
    EXPECT_EQ(*from_v6, *IpAddress::parse("fe80::1%lo"));

    sockaddr unix_address{};
    unix_address.sa_family = AF_UNIX;
    // A family other than IPv4 or IPv6 gives no address.
    EXPECT_FALSE(IpAddress::from_sockaddr(&unix_address));
}

}  // namespace
}  // namespace calvadi
