#include "feeds/address_guard.h"

#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/text.h"

namespace calvadi::feeds {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct PartDeleter {
    void operator()(char* part) const { curl_free(part); }
};
struct AddrinfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    const std::unique_ptr<char, PartDeleter> part(raw);
    return std::string(part.get());
}

GuardedTarget refusal(std::string text) {
    GuardedTarget target;
    target.error = std::move(text);
    return target;
}

// The name the resolver is asked for: an IPv6 literal without its brackets and with its zone.
std::string name_to_resolve(const std::string& host, const std::optional<std::string>& zone) {
    if (!host.starts_with('[')) return host;
    std::string name = host.substr(1, host.size() - 2);
    if (zone && !zone->empty()) name += "%" + *zone;
    return name;
}

std::string resolve_entry(const GuardedTarget& target) {
    if (target.host.starts_with('[')) return {};
    std::string entry = target.host + ":" + std::to_string(target.port) + ":";
    for (std::size_t i = 0; i < target.addresses.size(); ++i) {
        const IpAddress& address = target.addresses[i];
        if (i > 0) entry += ",";
        entry +=
            address.family == IpAddress::Family::v6 ? "[" + address.text() + "]" : address.text();
    }
    return entry;
}

}  // namespace

std::vector<IpAddress> SystemResolver::resolve(const std::string& host, std::uint16_t port) const {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw) != 0) return {};
    const std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
        const std::optional<IpAddress> address = IpAddress::from_sockaddr(entry->ai_addr);
        if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
            addresses.push_back(*address);
    }
    return addresses;
}

bool GuardedTarget::admits(const IpAddress& address) const {
    if (!ok() || !check_) return false;
    const bool pinned = std::find(addresses.begin(), addresses.end(), address) != addresses.end();
    return pinned && check_(address);
}

AddressGuard::AddressGuard(std::shared_ptr<const Resolver> resolver, AddressCheck check)
    : resolver_(std::move(resolver)), check_(std::move(check)) {}

AddressGuard AddressGuard::strict() {
    return AddressGuard(std::make_shared<SystemResolver>(),
                        [](const IpAddress& address) { return is_public(address); });
}

GuardedTarget AddressGuard::check(std::string_view text) const {
    const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return refusal("could not read that URL");
    // Unknown schemes are read too, so that they are refused by name below.
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(),
                     CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return refusal("that is not a valid URL");

    GuardedTarget target;
    target.scheme = to_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    if (target.scheme != "http" && target.scheme != "https")
        return refusal("only http:// and https:// addresses can be fetched");
    const std::optional<std::string> host = url_part(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return refusal("that URL has no host");
    target.host = *host;
    const std::optional<std::int64_t> port =
        parse_whole_number(url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""));
    if (!port || *port <= 0 || *port > 65535) return refusal("that is not a valid URL");
    target.port = static_cast<std::uint16_t>(*port);
    target.url = url_part(url.get(), CURLUPART_URL).value_or(std::string(text));

    const std::string name = name_to_resolve(target.host, url_part(url.get(), CURLUPART_ZONEID));
    target.addresses = resolver_->resolve(name, target.port);
    if (target.addresses.empty()) return refusal("cannot resolve " + target.host);
    for (const IpAddress& address : target.addresses) {
        if (!check_(address)) {
            return refusal(target.host + " resolves to a non-public address (" + address.text() +
                           "); feeds must point at the public internet");
        }
    }
    target.resolve_entry = resolve_entry(target);
    target.check_ = check_;
    return target;
}

}  // namespace calvadi::feeds
