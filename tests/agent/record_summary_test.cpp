#include "agent/tools/record_summary.h"

#include <gtest/gtest.h>

#include <string>

namespace calvadi::agent {
namespace {

using json::Json;

TEST(Summarise, OneLinePerKind) {
    const std::string long_text(300, 'x');
    struct Case {
        Json record;
        std::string line;
    };
    const Case cases[] = {
        {{{"kind", "hospital"},
          {"name", "Mercy General"},
          {"specialty", "Emergency Medicine"},
          {"city", "Sacramento"},
          {"country", "US"}},
         "Mercy General — Emergency Medicine, Sacramento, US"},
        {{{"kind", "hospital"}, {"name", "Bare"}, {"city", nullptr}}, "Bare — , , "},
        {{{"kind", "shelter"},
          {"name", "Bunker 7"},
          {"distance_km", 12.0},
          {"public_access", true}},
         "Bunker 7 — 12.0 km away, access: true"},
        {{{"kind", "shelter"}, {"name", "Hall"}, {"public_access", "yes"}}, "Hall — access: yes"},
        {{{"kind", "shelter"}, {"name", "Hall"}, {"public_access", nullptr}}, "Hall — access: ?"},
        {{{"kind", "veterinary"},
          {"name", "Paws ER"},
          {"resource_type", "animal hospital"},
          {"city", "Austin"},
          {"country", ""},
          {"services", long_text}},
         "Paws ER — animal hospital (Austin): " + std::string(140, 'x')},
        {{{"kind", "emergency_resource"},
          {"name", "Poison Control"},
          {"resource_type", "hotline"},
          {"description", "Call 1-800-222-1222"}},
         "Poison Control — hotline: Call 1-800-222-1222"},
        {{{"kind", "survival_resource"},
          {"name", "Water"},
          {"category", "water"},
          {"subcategory", "storage"},
          {"description", "Store a gallon a day."},
          {"website", "https://ready.gov"}},
         "Water — water / storage: Store a gallon a day. · https://ready.gov"},
        {{{"kind", "guidance"},
          {"topic", "Burns"},
          {"title", "Cool the burn"},
          {"body", std::string(200, 'b')}},
         "Burns: Cool the burn — " + std::string(160, 'b')},
        {{{"kind", "knowledge"}, {"title", "Pack doc"}, {"body", "Field notes"}},
         "Pack doc — Field notes"},
        {{{"label", "Only a label"}}, "Only a label — "},
    };
    for (const Case& c : cases) EXPECT_EQ(summarise(c.record), c.line) << c.record.dump();
}

TEST(Summarise, CutsByCharactersNotBytes) {
    std::string services;
    for (int i = 0; i < 150; ++i) services += "é";
    const Json record = {
        {"kind", "veterinary"}, {"name", "V"}, {"resource_type", "t"}, {"services", services}};
    std::string expected = "V — t: ";
    for (int i = 0; i < 140; ++i) expected += "é";
    EXPECT_EQ(summarise(record), expected);
}

TEST(Snippet, CutsLongTextAtAWordAndEndsInAnEllipsis) {
    // Last blank of the first 200 characters at index 100: too early to cut there.
    const std::string early_blank = std::string(100, 'a') + " " + std::string(149, 'b');
    ASSERT_EQ(early_blank.size(), 250U);
    EXPECT_EQ(snippet(early_blank), early_blank.substr(0, 200) + "…");

    // Last blank at index 150: cut there, then drop the punctuation before it.
    const std::string late_blank = std::string(149, 'a') + ", " + std::string(99, 'b');
    EXPECT_EQ(snippet(late_blank), std::string(149, 'a') + "…");

    EXPECT_EQ(snippet("  Apply   firm\n\tpressure.  "), "Apply firm pressure.");
    EXPECT_EQ(snippet(std::string(200, 'c')), std::string(200, 'c'));

    // Folding happens before counting: 201 characters with a doubled blank fit whole.
    const std::string folded_fits = std::string(100, 'd') + "  " + std::string(99, 'd');
    EXPECT_EQ(snippet(folded_fits), std::string(100, 'd') + " " + std::string(99, 'd'));

    std::string accents;
    for (int i = 0; i < 250; ++i) accents += "é";
    std::string first_200;
    for (int i = 0; i < 200; ++i) first_200 += "é";
    EXPECT_EQ(snippet(accents), first_200 + "…");
}

}  // namespace
}  // namespace calvadi::agent
