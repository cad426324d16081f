#include "alerts/sse_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvadi::alerts {
namespace {

using Kind = SseItem::Kind;

SseItem event(std::string data) { return {.kind = Kind::event, .data = std::move(data)}; }
const SseItem OVERSIZED{.kind = Kind::oversized, .data = {}};

// Feeds `stream` in pieces of `piece` bytes (0: whole) and checks the bound after each.
std::vector<SseItem> frame(std::string_view stream, std::size_t piece = 0) {
    SseParser parser;
    std::vector<SseItem> out;
    if (piece == 0) piece = stream.size() + 1;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        for (SseItem& item : parser.feed(stream.substr(at, piece))) out.push_back(std::move(item));
        EXPECT_LE(parser.held_bytes(), MAX_SSE_EVENT_BYTES);
    }
    return out;
}

struct Case {
    const char* what;
    std::string stream;
    std::vector<SseItem> expected;
};

const std::vector<Case>& framing_cases() {
    static const std::vector<Case> cases = {
        {"one event", "data: a\n\n", {event("a")}},
        {"no space after the colon", "data:a\n\n", {event("a")}},
        {"only one space dropped", "data:  a\n\n", {event(" a")}},
        {"a bare field name is an empty value", "data\n\n", {event("")}},
        {"data lines joined with LF", "data: a\ndata:b\ndata\n\n", {event("a\nb\n")}},
        {"CRLF line ends", "data: a\r\ndata: b\r\n\r\n", {event("a\nb")}},
        {"trailing CRs dropped", "data: a\r\r\n\r\n", {event("a")}},
        {"a CR inside a line is kept", "data: a\rb\n\n", {event("a\rb")}},
        {"colons after the first are value", "data: {\"k\":\"x\"}\n\n", {event("{\"k\":\"x\"}")}},
        {"comments ignored", ": keep-alive\ndata: a\n:x\n\n", {event("a")}},
        {"other fields ignored",
         "id: 7\nevent: alert\nretry: 10\nDATA: x\ndatum: y\ndata: a\n\n",
         {event("a")}},
        {"blank lines without data dispatch nothing", "\n\n: ping\n\n\r\n", {}},
        {"events in order",
         "data: 1\n\ndata: 2\n\n\ndata: 3\n\n",
         {event("1"), event("2"), event("3")}},
        {"an event cut off is never dispatched", "data: 1\n\ndata: 2\n", {event("1")}},
        {"invalid UTF-8 replaced", "data: a\xFF\n\n", {event("a\uFFFD")}},
        {"UTF-8 kept", "data: \u00e9\u20ac\n\n", {event("\u00e9\u20ac")}},
    };
    return cases;
}

TEST(SseParser, FramesEventsFromDataLines) {
    for (const Case& c : framing_cases()) EXPECT_EQ(frame(c.stream), c.expected) << c.what;
}

TEST(SseParser, GivesTheSameEventsWhereverTheChunksSplit) {
    for (const Case& c : framing_cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(frame(c.stream, 1), c.expected) << "byte by byte";
        for (std::size_t split = 1; split < c.stream.size(); ++split) {
            SseParser parser;
            std::vector<SseItem> out = parser.feed(std::string_view(c.stream).substr(0, split));
            for (SseItem& item : parser.feed(std::string_view(c.stream).substr(split))) {
                out.push_back(std::move(item));
            }
            EXPECT_EQ(out, c.expected) << "split at " << split;
        }
    }
}

TEST(SseParser, HoldsAtMostTheLimitOfOneEventAndRejectsItOnce) {
    const std::string fits = "data: " + std::string(MAX_SSE_EVENT_BYTES - 6, 'x');
    const std::string tail = "data: ok\n\n";
    std::string endless;
    while (endless.size() < 3 * MAX_SSE_EVENT_BYTES) endless += "data: 0123456789\n";
    // A line past the limit whose later part looks like lines of its own: it stays one line.
    const std::string long_line =
        "data: " + std::string(MAX_SSE_EVENT_BYTES, 'x') + "data: forged\r\r\n";
    const std::vector<Case> cases = {
        {"exactly at the limit",
         fits + "\n\n" + tail,
         {event(std::string(MAX_SSE_EVENT_BYTES - 6, 'x')), event("ok")}},
        {"one byte over", fits + "x\n\n" + tail, {OVERSIZED, event("ok")}},
        {"an over-long line", long_line + "\n" + tail, {OVERSIZED, event("ok")}},
        {"an over-long line ending in CRLF", long_line + "\r\n" + tail, {OVERSIZED, event("ok")}},
        {"data lines without end",
         "data: first\n" + endless + "\n" + tail,
         {OVERSIZED, event("ok")}},
        {"an over-long event cut off", "data: 1\n\n" + endless, {event("1")}},
        {"a long keep-alive is no event",
         ": " + std::string(3 * MAX_SSE_EVENT_BYTES, 'k') + "\n" + tail,
         {event("ok")}},
        {"CRs without end hold nothing",
         std::string(3 * MAX_SSE_EVENT_BYTES, '\r') + "\n" + tail,
         {event("ok")}},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{0}, std::size_t{7}, std::size_t{4096}}) {
            EXPECT_EQ(frame(c.stream, piece), c.expected) << c.what << ", pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace calvadi::alerts
