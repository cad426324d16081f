// Reading RSS and Atom documents from publishers nobody vets. The parser never reads a document
// type definition and expands no entity beyond XML's predefined five: a document that declares
// a DOCTYPE is refused outright. Every text it keeps is cleaned of markup, so a publisher can
// never put markup into the page, and every item is marked unverified.
//
//   Json feed = parse_feed(bytes, "https://example.org/feed.xml");   // throws FeedError
//   feed["items"][0]["title"]
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_writer.h"

namespace calvadi::feeds {

using Json = json::Json;

// The one failure of reading a feed; its text is shown to the user unchanged.
class FeedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_ITEMS = 30;
inline constexpr std::size_t MAX_TEXT = 400;  // characters kept of a cleaned text by default

// `text` as plain text: markup tags blanked, HTML character references and entities decoded,
// white space collapsed, trimmed and cut to `limit` characters (not bytes). One linear pass.
std::string clean_text(std::string_view text, std::size_t limit = MAX_TEXT);

// {"title", "items": [{"title", "link", "summary", "published", "source_url", "verified": false}]}
// from an RSS 2.0 or Atom document; throws FeedError for anything else.
Json parse_feed(std::string_view bytes, std::string_view source_url);

}  // namespace calvadi::feeds
