/*
 * Builds the RSS feed as one string with a fixed XML declaration, then derives each hostile
 * variant by editing that string. The variants search for or cut off the exact text feed_document
 * writes, and body_of and replaced_once throw std::invalid_argument when that text is not there,
 * so they expect documents in feed_document's shape. escaped covers only &, < and >, which is
 * enough for element content. http_date gives the pubDate text in GMT.
 */
#include "support/signed_alert_service/feed_writer.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "alerts/feed_document.h"

namespace calvadi::testing {
namespace {

constexpr std::string_view DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Text for element content: the wrappers are JSON, so quotes stay; markup characters do not.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One byte at a time: the bytes of multi-byte UTF-8 sequences never equal these ASCII
    // characters, so they pass through unchanged.
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// Everything after the XML declaration.
std::string_view body_of(std::string_view document) {
    // The prefix is compared rather than searched for, so a document with a leading byte-order
    // mark or whitespace is refused.
    if (document.substr(0, DECLARATION.size()) != DECLARATION) {
        throw std::invalid_argument("feed document without its XML declaration");
    }
    return document.substr(DECLARATION.size());
}

std::string replaced_once(std::string_view text, std::string_view from, std::string_view to) {
    // Only the first occurrence is changed; the channel's "<title>Alerts for " comes before any
    // item, and item titles lack that prefix, so the entity lands in the channel's title.
    const auto at = text.find(from);
    if (at == std::string_view::npos) throw std::invalid_argument("feed document lacks a part");
    std::string out(text);
    out.replace(at, from.size(), to);
    return out;
}

}  // namespace

std::string feed_document(std::string_view region, std::string_view feed_url,
                          const std::vector<FeedItem>& items) {
    std::string xml(DECLARATION);
    xml += "<rss version=\"2.0\" xmlns:cv=\"";
    xml += alerts::CV_NS;
    xml += "\">\n<channel>\n";
    xml += "<title>Alerts for " + escaped(region) + "</title>\n";
    xml += "<link>" + escaped(feed_url) + "</link>\n";
    xml += "<description>Signed hazard alerts</description>\n";
    for (const auto& item : items) {
        xml += "<item>\n<title>" + escaped(item.title) + "</title>\n";
        xml += "<guid isPermaLink=\"false\">" + escaped(item.guid) + "</guid>\n";
        xml += "<pubDate>" + http_date(item.published) + "</pubDate>\n";
        xml += "<cv:signed>" + escaped(item.signed_text) + "</cv:signed>\n</item>\n";
    }
    xml += "</channel>\n</rss>\n";
    return xml;
}

std::string with_external_entities(std::string_view document, std::string_view doctype) {
    // A doctype must sit between the declaration and the root element, so the body is cut from the
    // declaration and the document is rebuilt around the doctype.
    const std::string body =
        replaced_once(body_of(document), "<title>Alerts for ", "<title>&xxe;Alerts for ");
    return std::string(DECLARATION) + std::string(doctype) + "\n" + body;
}

std::string with_doctype_after_comment(std::string_view document, std::string_view doctype,
                                       std::size_t comment_bytes) {
    std::string comment = "<!--";
    while (comment.size() < comment_bytes) comment += " a long leading comment";
    comment += " -->\n";
    return std::string(DECLARATION) + comment + std::string(doctype) + "\n" +
           std::string(body_of(document));
}

std::string with_mismatched_tag(std::string_view document) {
    // Only the channel's closing tag is misspelled, so every item is still well formed up to the
    // end.
    return replaced_once(document, "</channel>", "</chanel>");
}

std::string padded_past(std::string_view document, std::size_t bytes) {
    std::string filler = "<!-- ";
    while (filler.size() < bytes) filler += "padding padding padding padding padding padding\n";
    filler += " -->\n";
    return replaced_once(document, "</rss>", filler + "</rss>");
}

std::string http_date(std::chrono::system_clock::time_point instant) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
    std::tm parts{};
    // gmtime_r fills this caller-owned std::tm, so concurrent callers share no static buffer; the
    // result is UTC, matching the literal GMT suffix.
    gmtime_r(&seconds, &parts);
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The output for a four-digit year, e.g. "Tue, 10 Jun 2025 04:00:00 GMT", is 29 characters,
    // well inside 40.
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[parts.tm_wday],
                  parts.tm_mday, MONTHS[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return text;
}

}  // namespace calvadi::testing
