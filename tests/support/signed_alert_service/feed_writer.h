// The signed alert feed as the stand-in alert service writes it: an RSS 2.0 document whose items
// each carry one event wrapper in a cv:signed element, the prefix cv bound on the root element
// to the alert namespace (wherever the service itself runs), and the hostile variants of that
// document the feed faults serve.
//
//   std::string xml = feed_document("US", url, {{.title = "Flood", .signed_text = wrapper}});
//   std::string bad = with_external_entities(xml, doctype);
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace calvadi::testing {

struct FeedItem {
    std::string title;
    std::string guid;
    std::chrono::system_clock::time_point published{};
    std::string signed_text;  // one event wrapper
};

// The document with the items in the order given (the service lists the newest first).
std::string feed_document(std::string_view region, std::string_view feed_url,
                          const std::vector<FeedItem>& items);

// `doctype` after the XML declaration and its entity &xxe; used in the channel's title: an
// external-entity attack in the shape of a real one.
std::string with_external_entities(std::string_view document, std::string_view doctype);
// `doctype` after a leading comment of `comment_bytes`, past where a check of the document's
// start would look.
std::string with_doctype_after_comment(std::string_view document, std::string_view doctype,
                                       std::size_t comment_bytes);
// A closing tag that does not match its element.
std::string with_mismatched_tag(std::string_view document);
// The document grown past `bytes` by a comment before its end.
std::string padded_past(std::string_view document, std::size_t bytes);

// "Tue, 10 Jun 2025 04:00:00 GMT", as RSS dates and HTTP headers write it.
std::string http_date(std::chrono::system_clock::time_point instant);

}  // namespace calvadi::testing
