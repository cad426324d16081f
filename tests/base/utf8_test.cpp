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

}  // namespace
}  // namespace calvadi
