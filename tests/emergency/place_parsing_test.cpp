#include "emergency/place_parsing.h"

#include <gtest/gtest.h>

#include "emergency/place_text.h"

namespace calvadi::emergency {
namespace {

TEST(ParseLocation, AcceptsOnlyAWholePairInRange) {
    using Point = std::optional<std::pair<double, double>>;
    const std::pair<const char*, Point> cases[] = {
        {"48.85 , 2.35", std::pair{48.85, 2.35}},
        {"-33.9,151.2", std::pair{-33.9, 151.2}},
        {"  90,-180 ", std::pair{90.0, -180.0}},
        {"91,0", std::nullopt},
        {"0,180.5", std::nullopt},
        {"48.85; 2.35", std::nullopt},
        {"48.85, 2.35 Paris", std::nullopt},
        {"48., 2", std::nullopt},
        {"+48, 2", std::nullopt},
        {"Paris", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, point] : cases) EXPECT_EQ(parse_location(text), point) << text;
    // The shape alone, whatever the range.
    EXPECT_EQ(read_number_pair(" 91, 181 "), (std::pair{91.0, 181.0}));
    EXPECT_EQ(read_number_pair("-91.5,0"), (std::pair{-91.5, 0.0}));
    EXPECT_EQ(read_number_pair("91; 181"), std::nullopt);
    EXPECT_EQ(read_number_pair("91, 181 Paris"), std::nullopt);
}

TEST(ParsePlace, ClaimsCountryAndStateFromTailsAndFindsTheCity) {
    PlaceVocabulary vocabulary;
    vocabulary.countries = {"france", "usa", "united kingdom"};
    vocabulary.states = {"tx", "mn", "ca"};
    vocabulary.cities = {"paris",    "austin", "duluth",        "new york city",
                         "new york", "leeds",  "san francisco", "springfield"};
    struct Case {
        const char* text;
        const char* keys;
        std::optional<std::string> country, state, city;
    };
    const Case cases[] = {
        {"Paris France", "city+country", "france", std::nullopt, "paris"},
        {"Austin TX", "city+state", std::nullopt, "tx", "austin"},
        {"Duluth, Minnesota", "city+state", std::nullopt, "mn", "duluth"},
        {"  leeds ,  United   Kingdom ", "city+country", "united kingdom", std::nullopt, "leeds"},
        {"New York City", "city", std::nullopt, std::nullopt, "new york city"},
        {"Paris", "city", std::nullopt, std::nullopt, "paris"},            // the whole left-over
        {"downtown Paris", "", std::nullopt, std::nullopt, std::nullopt},  // one word, unbacked
        {"downtown San Francisco", "city", std::nullopt, std::nullopt, "san francisco"},
        {"Texas", "state", std::nullopt, "tx", std::nullopt},
        {"Atlantis", "", std::nullopt, std::nullopt, std::nullopt},
        {"", "", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const PlaceParts parts = parse_place(c.text, vocabulary);
        EXPECT_EQ(parts.keys(), c.keys) << c.text;
        EXPECT_EQ(parts.country, c.country) << c.text;
        EXPECT_EQ(parts.state, c.state) << c.text;
        EXPECT_EQ(parts.city, c.city) << c.text;
    }
}

TEST(PlaceText, WholeWordsLowerCaseAndQuoting) {
    EXPECT_TRUE(contains_whole_word("new york city", "new york"));
    EXPECT_FALSE(contains_whole_word("indianapolis", "india"));
    EXPECT_TRUE(contains_whole_word("india", "india"));
    EXPECT_TRUE(contains_whole_word("st. louis", "louis"));
    EXPECT_FALSE(contains_whole_word("münchen", "m"));  // ü is a letter
    EXPECT_TRUE(contains_whole_word("anything", ""));
    EXPECT_EQ(lower_text("ÉVORA Köln"), "évora köln");

    EXPECT_EQ(quote_typed_text("Atlantis"), "'Atlantis'");
    EXPECT_EQ(quote_typed_text("Sant'Angelo"), "\"Sant'Angelo\"");
    EXPECT_EQ(quote_typed_text("it's \"x\""), "'it\\'s \"x\"'");
    EXPECT_EQ(quote_typed_text("a\\b\tc\nd\x01"), "'a\\\\b\\tc\\nd\\x01'");
}

}  // namespace
}  // namespace calvadi::emergency
