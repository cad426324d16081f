/*
 * Checks StopMatcher, which scans streamed text pieces for any of a list of stop strings. It
 * passes on text that cannot begin a stop and holds back a tail that still might. A table of cases
 * runs through run(), which pushes each piece, quits once stopped() turns true, and otherwise
 * flushes the held tail with finish(). A second test steps push() by hand to show exactly what is
 * held and released, and that nothing more comes out after a stop.
 */
#include "tools/model_worker/stop_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvadi::agent {
namespace {

// One table row: a label for the failure trace, the stop strings, the pieces in feed order, the
// expected joined output and whether a stop must have been seen.
struct StopCase {
    const char* label;
    std::vector<std::string> stops;
    std::vector<std::string> pieces;
    std::string text;
    bool stopped;
};

// Feeds the pieces as a generation loop would: stop pushing once a stop is found, release the
// held text only when the pieces run out without one.
std::string run(StopMatcher& matcher, const std::vector<std::string>& pieces) {
    std::string text;
    for (const std::string& piece : pieces) {
        // push() returns only the part of the piece now known not to belong to a stop; the rest
        // stays inside the matcher until later pieces decide it.
        text += matcher.push(piece);
        if (matcher.stopped()) return text;
    }
    return text + matcher.finish();
}

TEST(StopMatcher, StopsAtTheEarliestStopWhereverThePiecesSplitIt) {
    const std::vector<std::string> tool_stops = {"</tool_call>", "<|im_end|>"};
    // Expected text is everything before the earliest match in the joined pieces. For example,
    // "xST" + "OPyEND" joins to "xSTOPyEND", where STOP starts at 1 and END at 6, so only "x" is
    // kept even though END is listed first. Likewise a, a, a, b joins to "aaab" with "aab" at 1,
    // so the matcher must release exactly one held "a". Empty or malformed stops are dropped
    // rather than matching anywhere.
    const std::vector<StopCase> cases = {
        {"no stops", {}, {"ab", "cd"}, "abcd", false},
        {"stop inside one piece", tool_stops, {"x</tool_call>y"}, "x", true},
        {"stop split over two pieces", tool_stops, {"Hi </tool", "_call>", "more"}, "Hi ", true},
        {"stop split over four pieces",
         tool_stops,
         {"ok<", "|im_", "end", "|>", "tail"},
         "ok",
         true},
        {"stop ends the last piece", tool_stops, {"answer", "<|im_end|>"}, "answer", true},
        {"stop is the whole text", tool_stops, {"<|im_end|>"}, "", true},
        {"false start is released",
         tool_stops,
         {"a </to", "ol was", " here"},
         "a </tool was here",
         false},
        {"unfinished stop at the end is released",
         tool_stops,
         {"answer </tool"},
         "answer </tool",
         false},
        {"earlier stop wins over list order", {"END", "STOP"}, {"xST", "OPyEND"}, "x", true},
        {"earlier of two stops in one piece", tool_stops, {"a<|im_end|>b</tool_call>"}, "a", true},
        {"repeated letters before the stop", {"aab"}, {"a", "a", "a", "b"}, "a", true},
        {"non-ASCII stop split inside its text", {"\u2014end"}, {"x\u2014", "en", "d"}, "x", true},
        {"empty stop ignored", {""}, {"abc"}, "abc", false},
        {"malformed stop ignored", {"\xA5"}, {"\u65E5\u672C"}, "\u65E5\u672C", false},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh matcher per case, since a matcher that has stopped stays stopped.
        StopMatcher matcher(c.stops);
        EXPECT_EQ(run(matcher, c.pieces), c.text);
        EXPECT_EQ(matcher.stopped(), c.stopped);
    }
}

TEST(StopMatcher, HoldsBackOnlyWhatCouldStartAStop) {
    StopMatcher matcher({"</tool_call>"});
    // The trailing "</to" is a prefix of the stop, so it is held and only "call it " comes out.
    EXPECT_EQ(matcher.push("call it </to"), "call it ");
    EXPECT_EQ(matcher.push("x"), "</tox");  // can no longer start the stop
    // The leading space cannot begin the stop and passes at once; "</tool_" is held as a possible
    // start.
    EXPECT_EQ(matcher.push(" </tool_"), " ");
    // The stop completes inside this piece, so the held prefix, the stop and everything after it
    // are all dropped.
    EXPECT_EQ(matcher.push("call> and more"), "");
    EXPECT_TRUE(matcher.stopped());
    // Once stopped, both push() and finish() release nothing, whatever is fed.
    EXPECT_EQ(matcher.push("ignored"), "");
    EXPECT_EQ(matcher.finish(), "");
}

}  // namespace
}  // namespace calvadi::agent
