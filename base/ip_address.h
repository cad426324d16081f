// IPv4 and IPv6 addresses as bytes, their canonical text, and whether an address belongs to the
// public internet. Outbound requests to addresses that a user typed in (feeds) are only made to
// public addresses: anything else could make the program call itself on its loopback port, a
// device on the home network or a cloud metadata service.
//
//   std::optional<IpAddress> address = IpAddress::parse("fe80::1%lo");
//   address->text() == "fe80::1%lo"; is_public(*address) == false
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calvadi {

struct IpAddress {
    enum class Family { v4, v6 };

    Family family = Family::v4;
    // Network byte order; an IPv4 address uses the first four bytes, the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};
    // The interface of a scoped IPv6 address ("lo" in "fe80::1%lo"); empty when none.
    std::string zone{};

    // A numeric address in its standard text: a dotted quad of four decimal numbers, or IPv6 in
    // any form inet_pton reads, optionally with "%zone". Nothing else: no host names, brackets,
    // ports or the shortened IPv4 forms ("127.1") that only the resolver accepts.
    static std::optional<IpAddress> parse(std::string_view text);
    // The address of a socket address of family AF_INET or AF_INET6; std::nullopt for others.
    static std::optional<IpAddress> from_sockaddr(const sockaddr* address);

    static IpAddress v4(std::array<std::uint8_t, 4> octets);
    static IpAddress v6(const std::array<std::uint8_t, 16>& octets);

    // The canonical text: "10.0.0.1", "2001:db8::1", "::ffff:127.0.0.1", "fe80::1%lo".
    std::string text() const;

    bool operator==(const IpAddress&) const = default;
};

// False for every block of the IANA IPv4 and IPv6 special-purpose address registries (whether
// the registry marks it globally reachable or not), multicast, the IPv6 space outside global
// unicast (2000::/3) and the IPv4-mapped and -compatible forms; a NAT64 address (64:ff9b::/96) is
// judged by the IPv4 address inside it.
bool is_public(const IpAddress& address);
bool is_public_v4(const std::array<std::uint8_t, 4>& octets);
bool is_public_v6(const std::array<std::uint8_t, 16>& octets);

}  // namespace calvadi
