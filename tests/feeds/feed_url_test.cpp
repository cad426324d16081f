#include "feeds/feed_url.h"

#include <gtest/gtest.h>

namespace calvadi::feeds {
namespace {

std::string outcome(std::string_view url) {
    try {
        return normalise_feed_url(url);
    } catch (const InvalidFeed& error) {
        return std::string("refused: ") + error.what();
    }
}

TEST(NormaliseFeedUrl, AcceptsHttpsAndKeepsAllButTheSchemeAsWritten) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"example.org/feed", "https://example.org/feed"},
        {"  Example.ORG/Feed.xml?a=B&c=%2F#Top \n", "https://Example.ORG/Feed.xml?a=B&c=%2F#Top"},
        {"HTTPS://Example.org/feed", "https://Example.org/feed"},
        {"hTtPs://example.org", "https://example.org"},
        {"https://example.org:8443/rss", "https://example.org:8443/rss"},
        {"https://[2001:db8::1]/feed", "https://[2001:db8::1]/feed"},
        {"example.org:443", "https://example.org:443"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.in), c.out) << c.in;
}

TEST(NormaliseFeedUrl, RefusesWithItsOwnMessages) {
    const std::string plain_http =
        "refused: feeds must use https:// \u2014 an unsigned feed over plain HTTP can be "
        "rewritten in transit";
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "refused: no URL given"},
        {" \t\n", "refused: no URL given"},
        {"http://example.org/feed", plain_http},
        {"HTTP://example.org/feed", plain_http},
        {"ftp://example.org/feed", plain_http},
        {"file:///etc/passwd", plain_http},
        {"javascript://alert(1)", plain_http},
        {"http://exa mple.org", plain_http},
        {"https://", "refused: that URL has no host"},
        {"https:///feed", "refused: that URL has no host"},
        {"https://user:secret@example.org/feed",
         "refused: credentials in a feed URL are not supported"},
        {"https://user@example.org/feed", "refused: credentials in a feed URL are not supported"},
        {"https://:secret@example.org/feed",
         "refused: credentials in a feed URL are not supported"},
        {"example.org@evil.example/feed", "refused: credentials in a feed URL are not supported"},
        {"https://exa mple.org/feed", "refused: that is not a valid URL"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace calvadi::feeds
