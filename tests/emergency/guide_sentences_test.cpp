#include "emergency/guide_sentences.h"

#include <gtest/gtest.h>

namespace calvadi::emergency {
namespace {

TEST(GuideSentences, SplitsAtEndingsFollowedByBlankKeepingClosingMarks) {
    using List = std::vector<std::string>;
    struct Case {
        const char* text;
        List expected;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"Push hard. Push fast: 100 to 120 a minute.",
         {"Push hard.", "Push fast: 100 to 120 a minute."}},
        {"Ask: \"Are you choking?\" If they nod, help.",
         {"Ask: \"Are you choking?\"", "If they nod, help."}},
        {"About 5 cm (2 inches) deep. Take 1.5 seconds",
         {"About 5 cm (2 inches) deep.", "Take 1.5 seconds"}},
        {"Call now!  Then (if you can.) go on", {"Call now!", "Then (if you can.)", "go on"}},
    };
    for (const Case& c : cases) EXPECT_EQ(sentences(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace calvadi::emergency
