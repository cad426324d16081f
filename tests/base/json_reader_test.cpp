/*
 * Tests the two JSON readers and the UTF-8 check. parse_lenient takes standard JSON plus NaN and
 * the infinities and must read back what write_compact produces; parse_strict takes plain JSON
 * only and caps nesting at 512 levels without using the call stack. Both throw
 * std::invalid_argument on refused text, and both keep member order.
 */
#include "base/json_reader.h"
#include "base/json_strict.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/utf8.h"

namespace calvadi::json {
namespace {

TEST(JsonReader, ReadsStandardJsonAndTheNonFiniteTokens) {
    const Json value = parse_lenient(
        R"( {"b": [1, -2, 3.5, 1e3, 18446744073709551615, true, false, null], "a": "x\u00e9\ud83d\ude91\n", "n": NaN, "i": Infinity, "m": -Infinity} )");
    EXPECT_EQ(value.begin().key(), "b");  // member order kept
    EXPECT_EQ(value["b"][0].get<std::int64_t>(), 1);
    EXPECT_EQ(value["b"][1].get<std::int64_t>(), -2);
    EXPECT_DOUBLE_EQ(value["b"][2].get<double>(), 3.5);
    // 1e3 stays a float although its value is whole.
    EXPECT_TRUE(value["b"][3].is_number_float());
    // The largest 64-bit unsigned value is kept exactly, not turned into a double.
    EXPECT_EQ(value["b"][4].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ(value["a"], "x\xc3\xa9\xf0\x9f\x9a\x91\n");
    EXPECT_TRUE(std::isnan(value["n"].get<double>()));
    EXPECT_EQ(value["i"].get<double>(), INFINITY);
    EXPECT_EQ(value["m"].get<double>(), -INFINITY);
}

TEST(JsonReader, WriterOutputReadsBackUnchanged) {
    const Json value = {
        {"t", "Sant\xc3\xa9 \xf0\x9f\x8f\xa5"}, {"x", INFINITY}, {"k", {1, 2.25, "q\"\\"}}};
    const std::string line = write_compact(value);
    // Non-ASCII text must be written as escapes, so the first UTF-8 byte of the input never shows
    // in the output.
    EXPECT_EQ(line.find('\xc3'), std::string::npos);  // pure ASCII
    EXPECT_EQ(write_compact(parse_lenient(line)), line);
}

TEST(JsonReader, RefusesMalformedText) {
    const char* bad[] = {
        "",     "{",       "[1,]",        "{\"a\" 1}",    "01",
        "1.",   "nan",     "\"\\ud800\"", "\"\\udc00x\"", "\"a\tb\"",
        "{} x", "\"\\q\"", "tru",         "\"\xff\"",     "-",
    };
    for (const char* text : bad) {
        EXPECT_THROW(parse_lenient(text), std::invalid_argument) << text;
    }
    // 600 levels of nesting are refused, while 100 are read.
    EXPECT_THROW(parse_lenient(std::string(600, '[') + std::string(600, ']')),
                 std::invalid_argument);
    EXPECT_NO_THROW(parse_lenient(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonReader, StrictReadsPlainJsonOnly) {
    const Json value = parse_strict(
        " {\"b\": [1, -2, 3.5, 18446744073709551615, true, null], \"a\": \"\\ud83d\\ude91\", "
        "\"b\": 2}\n");
    EXPECT_EQ(value.begin().key(), "b");  // member order kept, the repeated key's last value
    // The repeated key keeps its first position but takes the later value 2.
    EXPECT_EQ(value["b"], 2);
    EXPECT_EQ(value["a"], "\xf0\x9f\x9a\x91");

    // Refused besides malformed text: non-finite tokens, 1e400, lone surrogate escapes, invalid
    // UTF-8, anything after the value, a trailing comma, a comment, empty input, single quotes, a
    // leading zero and a raw tab.
    const char* refused[] = {
        "NaN",
        "[Infinity]",
        "[-Infinity]",
        "1e400",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800x\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"a\xff\"",
        "{\"a\": 1} {}",
        "{\"a\": 1}x",
        "\xef\xbb\xbf{}",
        "{\"a\": 1,}",
        "// c\n{}",
        "",
        "'a'",
        "[01]",
        "\"a\tb\"",
    };
    for (const char* text : refused) {
        EXPECT_THROW(parse_strict(text), std::invalid_argument) << text;
    }
    // A NUL after the object counts as trailing content; the explicit length keeps it in the view.
    EXPECT_THROW(parse_strict(std::string_view("{}\0", 3)), std::invalid_argument);
}

TEST(JsonReader, StrictCapsNestingWithoutRecursing) {
    const auto nested = [](std::size_t depth, char open, char close) {
        std::string text;
        // Each object level opens as a member named a, so depth levels hold one 0 and close with
        // depth closers.
        for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? "{\"a\":" : "[";
        text += "0";
        return text + std::string(depth, close);
    };
    // 512 levels are the limit: one more throws for arrays and objects alike.
    EXPECT_NO_THROW(parse_strict(nested(512, '[', ']')));
    EXPECT_NO_THROW(parse_strict(nested(512, '{', '}')));
    EXPECT_THROW(parse_strict(nested(513, '[', ']')), std::invalid_argument);
    EXPECT_THROW(parse_strict(nested(513, '{', '}')), std::invalid_argument);
    // Far deeper than any call stack would take: refused cleanly at the cap.
    EXPECT_THROW(parse_strict(std::string(4'000'000, '[')), std::invalid_argument);
}

TEST(Utf8, ValidatesWholeTexts) {
    EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x9a\x91"));
    for (const char* bad :
         {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xffz"}) {
        // Each of these strings must be refused as a whole, the last with valid bytes around the
        // bad one.
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

}  // namespace
}  // namespace calvadi::json
