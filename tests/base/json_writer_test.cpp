#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace calvadi::json {
namespace {

struct DoubleCase {
    double value;
    const char* text;
};

TEST(JsonWriter, DoublesTakeShortestRoundTripFloatForm) {
    const DoubleCase cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {100000.0, "100000.0"},
        {123456789012345.0, "123456789012345.0"},
        {1e16, "1e+16"},
        {1.2345678901234568e17, "1.2345678901234568e+17"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {1.5e-300, "1.5e-300"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_double(out, c.value);
        EXPECT_EQ(out, c.text) << "value " << c.value;
    }
}

TEST(JsonWriter, StringsAreAsciiOnlyWithSurrogatePairs) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"Ca\xc3\xb1on", R"("Ca\u00f1on")"},
        {"\xe2\x80\x94", R"("\u2014")"},
        {"\xf0\x9f\x9a\x91", R"("\ud83d\ude91")"},  // ambulance emoji, astral plane
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {std::string("n\nt\tz\x01"), R"("n\nt\tz\u0001")"},
    };
    for (const auto& [input, expected] : cases) {
        std::string out;
        append_string(out, input);
        EXPECT_EQ(out, expected);
    }
}

TEST(JsonWriter, InvalidUtf8IsRefusedWhole) {
    const std::string bad[] = {"\xff",     "\xc3",         "\xe2\x80",
                               "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const auto& text : bad) {
        EXPECT_THROW(write_compact(Json{{"k", text}}), std::invalid_argument);
    }
}

TEST(JsonWriter, CompactFormUsesSpacedSeparatorsAndKeepsKeyOrder) {
    Json value = {{"z", 1}, {"a", Json::array({true, nullptr, 2.0})}, {"m", Json::object()}};
    EXPECT_EQ(write_compact(value), R"({"z": 1, "a": [true, null, 2.0], "m": {}})");
}

TEST(JsonWriter, IndentedFormMatchesTheSettingsLayout) {
    Json value = {
        {"lang", "fr"}, {"feeds", Json::array({{{"url", "u"}}})}, {"empty", Json::array()}};
    EXPECT_EQ(write_indented(value, 2),
              "{\n"
              "  \"lang\": \"fr\",\n"
              "  \"feeds\": [\n"
              "    {\n"
              "      \"url\": \"u\"\n"
              "    }\n"
              "  ],\n"
              "  \"empty\": []\n"
              "}");
}

TEST(JsonWriter, WrittenTextParsesBackToTheSameValue) {
    Json value = {
        {"name", "H\xc3\xb4pital \xf0\x9f\x8f\xa5"}, {"n", -7}, {"x", 0.30000000000000004}};
    EXPECT_EQ(Json::parse(write_compact(value)), value);
    EXPECT_EQ(Json::parse(write_indented(value)), value);
}

TEST(JsonWriter, Utf8FormKeepsTextAndNeverFails) {
    const std::string fffd = "\xef\xbf\xbd";
    const std::pair<Json, std::string> cases[] = {
        // Non-ASCII text, BMP and astral, is written as itself.
        {{{"city", "Ca\xc3\xb1on"}, {"dash", "a\xe2\x80\x94z"}, {"icon", "\xf0\x9f\x9a\x91"}},
         "{\"city\": \"Ca\xc3\xb1on\", \"dash\": \"a\xe2\x80\x94z\", \"icon\": "
         "\"\xf0\x9f\x9a\x91\"}"},
        // Every byte that starts no valid character becomes one U+FFFD, in values and keys.
        {{{"stray",
           "a\xff"
           "b"}},
         "{\"stray\": \"a" + fffd + "b\"}"},
        {{{"cut", "\xe2\x80"}}, "{\"cut\": \"" + fffd + fffd + "\"}"},
        {{{"surrogate", "\xed\xa0\x80"}}, "{\"surrogate\": \"" + fffd + fffd + fffd + "\"}"},
        {{{"overlong",
           "\xc0\xaf"
           "x"}},
         "{\"overlong\": \"" + fffd + fffd + "x\"}"},
        {{{"end\xc3", "\xf4\x90\x80\x80"}},
         "{\"end" + fffd + "\": \"" + fffd + fffd + fffd + fffd + "\"}"},
        // Nested containers keep their key order and spacing.
        {{{"z", {{"b", 1}, {"a", Json::array({1.5, {{"y", true}, {"x", nullptr}}})}}},
          {"a", Json::object()},
          {"m", Json::array()}},
         R"({"z": {"b": 1, "a": [1.5, {"y": true, "x": null}]}, "a": {}, "m": []})"},
        // Control characters, quotes and backslashes are escaped; DEL and "/" are not.
        {Json("q\"b\\n\nt\tz\x01\x1f\x7f/"), "\"q\\\"b\\\\n\\nt\\tz\\u0001\\u001f\x7f/\""},
        {Json(std::string("nul\0end", 7)), R"("nul\u0000end")"},
        // Values with no JSON form are written as quoted display text.
        {Json::array({std::numeric_limits<double>::quiet_NaN(),
                      -std::numeric_limits<double>::infinity(), 2.0}),
         R"(["NaN", "-Infinity", 2.0])"},
        {Json::binary({1, 2, 3}), R"("<3 bytes>")"},
    };
    for (const auto& [value, expected] : cases) {
        std::string written;
        ASSERT_NO_THROW(written = write_utf8(value)) << expected;
        EXPECT_EQ(written, expected);
        EXPECT_TRUE(Json::accept(written)) << written;
    }
}

}  // namespace
}  // namespace calvadi::json
