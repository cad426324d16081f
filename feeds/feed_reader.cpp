#include "feeds/feed_reader.h"

#include <curl/curl.h>
#include <zlib.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"
#include "feeds/feed_parser.h"

namespace calvadi::feeds {
namespace {

constexpr int MAX_REQUESTS = 4;  // the first and three redirects
constexpr std::size_t MAX_BYTES = 2'097'152;
constexpr std::size_t INFLATE_CHUNK = 65'536;
constexpr const char* ACCEPT = "application/rss+xml, application/atom+xml, application/xml, text/xml";
const std::string USER_AGENT = std::string("Calvadi/0.6 (+") + CALVADI_PRODUCT_URL + "; feed reader)";
const std::string TOO_LARGE = "feed larger than " + std::to_string(MAX_BYTES / 1024) + " KB";

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The scheme as libcurl's URL parser reads it, lower case; empty when the text is no URL.
std::string scheme_of(const std::string& url) {
    const UrlHandle handle(curl_url());
    char* scheme = nullptr;
    if (!handle ||
        curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK ||
        curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return {};
    std::string text = to_lower(scheme);
    curl_free(scheme);
    return text;
}

// `location` read relative to `base` the way a browser would; `location` itself when libcurl
// cannot, so that the next hop's check refuses it by name.
std::string resolve_location(const std::string& base, const std::string& location) {
    const UrlHandle handle(curl_url());
    char* joined = nullptr;
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK ||
        curl_url_get(handle.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK)
        return location;
    std::string text = joined;
    curl_free(joined);
    return text;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A gzip body inflated, held to the same cap as the body on the wire.
std::string gunzip(const std::string& body) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) throw FeedError("feed is not valid gzip");
    const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    std::string out;
    char chunk[INFLATE_CHUNK];
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) throw FeedError("feed is not valid gzip");
        out.append(chunk, sizeof chunk - stream.avail_out);
        if (out.size() > MAX_BYTES) throw FeedError(TOO_LARGE);
        // Several gzip members in a row make one body.
        if (status == Z_STREAM_END && stream.avail_in > 0) {
            if (inflateReset(&stream) != Z_OK) throw FeedError("feed is not valid gzip");
            status = Z_OK;
        }
    }
    return out;
}

// One hop that passed the checks: a redirect target, or the body of the final answer.
struct Hop {
    std::optional<std::string> redirect{};
    std::string body{};
};

Hop request_once(const FeedNetworkPolicy& policy, const std::string& url) {
    if (scheme_of(url) != "https") throw FeedError("feeds must use https://");
    const GuardedTarget target = policy.guard.check(url);
    if (!target.ok()) throw FeedError(target.error);

    http::Request request{.url = target.url, .user_agent = USER_AGENT};
    request.headers = {{"Accept", ACCEPT}, {"Accept-Encoding", "gzip"}};
    request.connect_timeout = policy.timeout;
    request.timeout = policy.timeout;
    request.protocols = "https";
    request.follow_redirects = false;
    request.ca_file = policy.extra_ca_file;
    if (!target.resolve_entry.empty()) request.resolve = {target.resolve_entry};
    request.may_connect = [target](const IpAddress& address) { return target.admits(address); };
    // The body is counted as it arrives, whatever Content-Length announced; gzip is inflated
    // here rather than by libcurl so that only "gzip" itself is, under the same cap.
    Hop hop;
    bool too_large = false;
    request.on_body = [&](std::string_view chunk) {
        if (hop.body.size() + chunk.size() > MAX_BYTES) {
            too_large = true;
            return false;
        }
        hop.body.append(chunk);
        return true;
    };
    const http::Response response = http::perform(request);
    if (too_large) throw FeedError(TOO_LARGE);
    if (!response.ok()) throw FeedError("could not reach the feed: " + response.error);

    if (is_redirect(response.status)) {
        const std::optional<std::string> location = response.header("Location");
        if (!location || trim(*location).empty())
            throw FeedError("redirect with no destination (" + std::to_string(response.status) +
                            ")");
        hop.redirect = resolve_location(target.url, std::string(trim(*location)));
        return hop;
    }
    if (response.status < 200 || response.status >= 300)
        throw FeedError("HTTP " + std::to_string(response.status));
    if (response.header("Content-Encoding") == "gzip") hop.body = gunzip(hop.body);
    return hop;
}

Json fetch_and_parse(const FeedNetworkPolicy& policy, const std::string& url) {
    std::string current = url;
    for (int request = 0; request < MAX_REQUESTS; ++request) {
        Hop hop = request_once(policy, current);
        if (!hop.redirect) return parse_feed(hop.body, url);
        current = std::move(*hop.redirect);
    }
    throw FeedError("too many redirects");
}

Json failure(std::string_view url, const std::string& text) {
    return {{"url", url}, {"ok", false}, {"error", text}, {"items", Json::array()}, {"title", ""}};
}

}  // namespace

FeedNetworkPolicy FeedNetworkPolicy::strict() { return {.guard = AddressGuard::strict()}; }

FeedReader::FeedReader(FeedNetworkPolicy policy) : policy_(std::move(policy)) {}

Json FeedReader::fetch_feed(std::string_view url) const {
    const auto started = std::chrono::steady_clock::now();
    try {
        Json feed = fetch_and_parse(policy_, std::string(url));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        return {{"url", url},          {"ok", true},           {"error", nullptr},
                {"title", feed["title"]}, {"items", feed["items"]}, {"took_ms", took.count()}};
    } catch (const FeedError& error) {
        log_info("feed " + std::string(url) + " failed: " + error.what());
        return failure(url, error.what());
    } catch (const std::exception& error) {
        log_error("feed " + std::string(url) + " raised unexpectedly");
        log_error(std::string("unexpected: ") + error.what());
        return failure(url, std::string("unexpected: ") + error.what());
    }
}

}  // namespace calvadi::feeds
