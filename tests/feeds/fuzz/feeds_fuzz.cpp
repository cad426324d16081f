// libFuzzer target for what a stranger can hand the feed code: feed documents, feed text to
// clean, addresses typed into the subscription form, and address literals the guard reads.
// Any input must end in a result or the one documented error, never a crash, another exception
// or a hang, and each result must keep the promises its callers rely on.
//
// The first byte picks what the rest is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ip_address.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "feeds/feed_parser.h"
#include "feeds/feed_url.h"

namespace {

namespace feeds = calvadi::feeds;

bool is_web_link(const std::string& link) {
    const std::string scheme = calvadi::to_lower(link.substr(0, 8));
    return link.empty() || scheme.starts_with("http://") || scheme.starts_with("https://");
}

void parse(std::string_view document) {
    try {
        const feeds::Json feed = feeds::parse_feed(document, "https://example.org/feed");
        if (feed["items"].size() > feeds::MAX_ITEMS) __builtin_trap();
        for (const feeds::Json& item : feed["items"]) {
            if (item["verified"] != false) __builtin_trap();
            if (!is_web_link(item["link"])) __builtin_trap();
        }
        // Every text must be valid UTF-8, or writing the answer would throw.
        calvadi::json::write_compact(feed);
    } catch (const feeds::FeedError&) {
    }
}

// Blanks are collapsed and trimmed, the text is valid UTF-8 and no longer than asked.
void clean(std::string_view text, std::size_t limit) {
    const std::string cleaned = feeds::clean_text(text, limit);
    if (!calvadi::is_valid_utf8(cleaned)) __builtin_trap();
    if (calvadi::utf8_length(cleaned) > limit) __builtin_trap();
    if (cleaned.starts_with(' ') || cleaned.find("  ") != std::string::npos) __builtin_trap();
}

// An accepted address is https and accepted again unchanged.
void normalise(std::string_view url) {
    try {
        const std::string normalised = feeds::normalise_feed_url(url);
        if (!normalised.starts_with("https://")) __builtin_trap();
        if (feeds::normalise_feed_url(normalised) != normalised) __builtin_trap();
    } catch (const feeds::InvalidFeed&) {
    }
}

// A parsed address reads back as itself from its own text.
void address(std::string_view text) {
    const auto parsed = calvadi::IpAddress::parse(text);
    if (!parsed) return;
    const auto again = calvadi::IpAddress::parse(parsed->text());
    if (!again || !(*again == *parsed)) __builtin_trap();
    calvadi::is_public(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    switch (data[0] % 4) {
        case 0: parse(rest); break;
        case 1: clean(rest, data[1] % 2 == 0 ? feeds::MAX_TEXT : data[1]); break;
        case 2: normalise(rest); break;
        case 3: address(rest); break;
    }
    return 0;
}
