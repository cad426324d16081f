#include "base/ip_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <span>

namespace calvadi {
namespace {

// A block of addresses: its first bytes and how many leading bits are fixed.
struct Block {
    std::array<std::uint8_t, 16> prefix;
    int bits;
};

bool in_block(std::span<const std::uint8_t> address, const Block& block) {
    const int whole = block.bits / 8;
    for (int i = 0; i < whole; ++i) {
        if (address[i] != block.prefix[i]) return false;
    }
    const int rest = block.bits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (address[whole] & mask) == (block.prefix[whole] & mask);
}

// The IANA IPv4 special-purpose registry (each block, globally reachable or not, and the
// carrier-grade NAT space among them), multicast and the reserved rest up to 255.255.255.255.
constexpr Block REFUSED_V4[] = {
    {{0}, 8},              // "this network"
    {{10}, 8},             // private
    {{100, 64}, 10},       // carrier-grade NAT
    {{127}, 8},            // loopback
    {{169, 254}, 16},      // link-local (cloud metadata services live here)
    {{172, 16}, 12},       // private
    {{192, 0, 0}, 24},     // protocol assignments
    {{192, 0, 2}, 24},     // documentation
    {{192, 31, 196}, 24},  // AS112
    {{192, 52, 193}, 24},  // AMT
    {{192, 88, 99}, 24},   // former 6to4 relay anycast
    {{192, 168}, 16},      // private
    {{192, 175, 48}, 24},  // direct delegation AS112
    {{198, 18}, 15},       // benchmarking
    {{198, 51, 100}, 24},  // documentation
    {{203, 0, 113}, 24},   // documentation
    {{224}, 4},            // multicast
    {{240}, 4},            // reserved, broadcast
};

// Blocks of the IPv6 special-purpose registry inside global unicast (2000::/3); everything
// outside 2000::/3 is refused as a whole.
constexpr Block REFUSED_GLOBAL_V6[] = {
    {{0x20, 0x01}, 23},                    // IETF protocol assignments (Teredo, ORCHID, ...)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},        // documentation
    {{0x20, 0x02}, 16},                    // 6to4: reaches whatever IPv4 address it embeds
    {{0x26, 0x20, 0x00, 0x4f, 0x80}, 48},  // direct delegation AS112
    {{0x3f, 0xff}, 20},                    // documentation
};

constexpr Block GLOBAL_UNICAST_V6 = {{0x20}, 3};
constexpr Block NAT64_V6 = {{0x00, 0x64, 0xff, 0x9b}, 96};

std::string zone_name(unsigned scope_id) {
    if (scope_id == 0) return {};
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(scope_id, name)) return name;
    return std::to_string(scope_id);
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
    IpAddress address;
    std::memcpy(address.bytes.data(), octets.data(), 4);
    return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
    IpAddress address;
    address.family = Family::v6;
    address.bytes = octets;
    return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    const auto percent = text.find('%');
    const std::string number(text.substr(0, percent));
    std::array<std::uint8_t, 16> bytes{};
    if (percent == std::string_view::npos && inet_pton(AF_INET, number.c_str(), bytes.data()) == 1)
        return v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    if (inet_pton(AF_INET6, number.c_str(), bytes.data()) != 1) return std::nullopt;
    IpAddress address = v6(bytes);
    if (percent != std::string_view::npos) {
        address.zone = std::string(text.substr(percent + 1));
        if (address.zone.empty()) return std::nullopt;
    }
    return address;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address) {
    if (!address) return std::nullopt;
    if (address->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        std::array<std::uint8_t, 4> octets{};
        std::memcpy(octets.data(), &in.sin_addr, 4);
        return v4(octets);
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        std::array<std::uint8_t, 16> octets{};
        std::memcpy(octets.data(), &in6.sin6_addr, 16);
        IpAddress result = v6(octets);
        result.zone = zone_name(in6.sin6_scope_id);
        return result;
    }
    return std::nullopt;
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    const int af = family == Family::v4 ? AF_INET : AF_INET6;
    inet_ntop(af, bytes.data(), buffer, sizeof buffer);
    std::string out = buffer;
    if (!zone.empty()) out += "%" + zone;
    return out;
}

bool is_public_v4(const std::array<std::uint8_t, 4>& octets) {
    for (const Block& block : REFUSED_V4) {
        if (in_block(octets, block)) return false;
    }
    return true;
}

bool is_public_v6(const std::array<std::uint8_t, 16>& octets) {
    if (in_block(octets, NAT64_V6))
        return is_public_v4({octets[12], octets[13], octets[14], octets[15]});
    if (!in_block(octets, GLOBAL_UNICAST_V6)) return false;
    for (const Block& block : REFUSED_GLOBAL_V6) {
        if (in_block(octets, block)) return false;
    }
    return true;
}

bool is_public(const IpAddress& address) {
    if (address.family == IpAddress::Family::v4)
        return is_public_v4(
            {address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
    return is_public_v6(address.bytes);
}

}  // namespace calvadi
