#include "agent/tools/facility_query.h"

#include <gtest/gtest.h>

namespace calvadi::agent {
namespace {

struct Case {
    const char* message;
    std::optional<FacilityQuery> expected;
};

TEST(ExtractFacilityQuery, SentencesBecomeNeedKindAndPlace) {
    const Case cases[] = {
        {"emergency vet for my dog in Austin",
         FacilityQuery{"emergency vet for my dog — emergency veterinary animal hospital",
                       "veterinary", "Austin"}},
        {"I got shot near Fresno",
         FacilityQuery{"gunshot wound trauma emergency hospital", "hospital", "Fresno"}},
        // The leftmost candidate "me in San Francisco" is not a place, and no later one is tried.
        {"hospital near me in San Francisco", std::nullopt},
        {"cut on my hand at home", std::nullopt},
        {"pain in chest", std::nullopt},
        {"cat scan near Dayton", FacilityQuery{"cat scan", "", "Dayton"}},
        {"CAT  Scan near Dayton", FacilityQuery{"CAT  Scan", "", "Dayton"}},
        {"my dog needs a cat scan",
         FacilityQuery{"my dog needs a cat scan — emergency veterinary animal hospital",
                       "veterinary", ""}},
        {"my Kittens ate lilies",
         FacilityQuery{"my Kittens ate lilies — emergency veterinary animal hospital", "veterinary",
                       ""}},
        // A pet word inside another word is not a pet.
        {"catalog of dogma", std::nullopt},
        // A trailing pronoun is cut from the need; the place keeps its case.
        {"where is a dialysis center, I'm in Salt Lake City.",
         FacilityQuery{"where is a dialysis center", "", "Salt Lake City"}},
        // The sentence's full stop is not part of the place; an abbreviation's inner one is.
        {"I got shot near Fresno.",
         FacilityQuery{"gunshot wound trauma emergency hospital", "hospital", "Fresno"}},
        {"urgent care near St. Louis.", FacilityQuery{"urgent care", "", "St. Louis"}},
        {"urgent care near St. Louis", FacilityQuery{"urgent care", "", "St. Louis"}},
        {"he was stabbed in the park",
         FacilityQuery{"stab wound penetrating trauma emergency hospital", "hospital", ""}},
        {"friend overdosed at Mall of America!",
         FacilityQuery{"drug overdose poisoning emergency hospital", "hospital",
                       "Mall of America"}},
        // The first row of the frame table wins.
        {"car crash and someone was shot",
         FacilityQuery{"gunshot wound trauma emergency hospital", "hospital", ""}},
        {"hit by a car near O'Hare",
         FacilityQuery{"blunt trauma car accident emergency hospital", "hospital", "O'Hare"}},
        // Five words after the preposition are too many for a place.
        {"shelter in a b c d e", std::nullopt},
        // Nothing left before the place: the need is the whole message.
        {"in Boston", FacilityQuery{"in Boston", "", "Boston"}},
        {"how to stop bleeding", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = extract_facility_query(c.message);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.message;
        if (!got) continue;
        EXPECT_EQ(got->need, c.expected->need) << c.message;
        EXPECT_EQ(got->kind, c.expected->kind) << c.message;
        EXPECT_EQ(got->location, c.expected->location) << c.message;
    }
}

TEST(ExtractFacilityQuery, BrokenUtf8DoesNotStopTheRestOfTheSentenceBeingRead) {
    const auto pet = extract_facility_query("vet for my dog in \xff\xfe");
    ASSERT_TRUE(pet.has_value());
    EXPECT_EQ(pet->kind, "veterinary");
    EXPECT_EQ(pet->location, "");
    const auto frame = extract_facility_query("overdose \xff near Reno");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->kind, "hospital");
    EXPECT_EQ(frame->location, "Reno");
}

}  // namespace
}  // namespace calvadi::agent
