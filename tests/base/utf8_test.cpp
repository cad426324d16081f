#include "base/utf8.h"

#include <gtest/gtest.h>

namespace calvadi {
namespace {

TEST(Utf8Prefix, CutsOnlyBetweenCharacters) {
    const std::string text = "a\u00e9\u20ac";  // 1, 2 and 3 bytes
    const std::pair<std::size_t, std::string> cases[] = {
        {0, ""}, {1, "a"}, {2, "a"}, {3, "a\u00e9"}, {5, "a\u00e9"}, {6, text}, {100, text},
    };
    for (const auto& [max_bytes, expected] : cases) {
        EXPECT_EQ(utf8_prefix(text, max_bytes), expected) << max_bytes;
    }
}

TEST(Utf8FirstChars, CountsCodePointsNotBytes) {
    const std::string text = "a\u00e9\u20ac\U0001F691";  // 1, 2, 3 and 4 bytes
    const std::pair<std::size_t, std::string> cases[] = {
        {0, ""}, {1, "a"}, {2, "a\u00e9"}, {3, "a\u00e9\u20ac"}, {4, text}, {100, text},
    };
    for (const auto& [max_chars, expected] : cases) {
        EXPECT_EQ(utf8_first_chars(text, max_chars), expected) << max_chars;
    }
}

TEST(ReplaceInvalidUtf8, ReplacesEachByteThatStartsNoCharacter) {
    const std::string fffd = "\uFFFD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\u00e9\U0001F691", "a\u00e9\U0001F691"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xC3", fffd},                                    // cut short at the end
        {"\xE2\x82\nx", fffd + fffd + "\nx"},              // cut short before a line break
        {"\xC0\xAF", fffd + fffd},                         // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},              // a surrogate
        {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is a character
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(replace_invalid_utf8(in), expected) << in;
}

}  // namespace
}  // namespace calvadi
