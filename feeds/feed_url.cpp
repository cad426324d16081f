#include "feeds/feed_url.h"

#include <curl/curl.h>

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

std::optional<std::string> url_part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    const std::unique_ptr<char, PartDeleter> part(raw);
    return std::string(part.get());
}

bool has_part(CURLU* url, CURLUPart which) { return url_part(url, which).has_value(); }

constexpr const char* PLAIN_HTTP =
    "feeds must use https:// \u2014 an unsigned feed over plain HTTP can be rewritten in transit";

}  // namespace

std::string normalise_feed_url(std::string_view url) {
    std::string text(trim(url));
    if (text.empty()) throw InvalidFeed("no URL given");
    if (text.find("://") == std::string::npos) text.insert(0, "https://");

    const std::unique_ptr<CURLU, UrlDeleter> parts(curl_url());
    if (!parts) throw InvalidFeed("could not read that URL");
    // Unknown schemes are read too, so that they are refused with our own message.
    const CURLUcode parsed =
        curl_url_set(parts.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    const std::string written_scheme = to_lower(text.substr(0, text.find("://")));
    if (parsed != CURLUE_OK) {
        if (written_scheme != "https") throw InvalidFeed(PLAIN_HTTP);
        if (parsed == CURLUE_NO_HOST) throw InvalidFeed("that URL has no host");
        throw InvalidFeed("that is not a valid URL");
    }

    const std::string scheme = to_lower(url_part(parts.get(), CURLUPART_SCHEME).value_or(""));
    if (scheme != "https") throw InvalidFeed(PLAIN_HTTP);
    if (written_scheme != scheme) throw InvalidFeed("that is not a valid URL");
    // curl reads "https:///name" as the host "name"; as written it names no host.
    const std::size_t authority = scheme.size() + 3;
    if (url_part(parts.get(), CURLUPART_HOST).value_or("").empty() ||
        text.find_first_of("/\\?#", authority) == authority) {
        throw InvalidFeed("that URL has no host");
    }
    if (has_part(parts.get(), CURLUPART_USER) || has_part(parts.get(), CURLUPART_PASSWORD) ||
        has_part(parts.get(), CURLUPART_OPTIONS)) {
        throw InvalidFeed("credentials in a feed URL are not supported");
    }
    // The address as written, with the scheme (which leads the text) in lower case.
    for (std::size_t i = 0; i < scheme.size(); ++i) text[i] = scheme[i];
    return text;
}

}  // namespace calvadi::feeds
