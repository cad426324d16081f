/*
 * Checks Utf8Stream, which takes raw bytes in arbitrary pieces and releases only complete, valid
 * UTF-8. It holds a partly received character until its remaining bytes arrive and writes U+FFFD
 * for anything malformed. A table of splits fixes the exact output for joined, broken, overlong,
 * surrogate and out-of-range sequences. A randomized test then cuts valid text and random noise
 * into pieces of one to four bytes.
 */
#include "tools/model_worker/utf8_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace calvadi::agent {
namespace {

// U+FFFD encoded in UTF-8, the replacement that malformed input turns into in the expected output.
const std::string FFFD = "\xEF\xBF\xBD";

struct Utf8Case {
    const char* label;
    std::vector<std::string> pieces;
    std::string text;
};

TEST(Utf8Stream, JoinsSplitCharactersAndReplacesBrokenOnes) {
    // The expected replacement counts follow the code's rule per malformed run. An overlong
    // two-byte form gives two, a surrogate's three bytes give three, and a two-byte start cut
    // short by ASCII gives one before the ASCII passes through. A lone lead followed by a full
    // character gives one replacement and then the character.
    const std::vector<Utf8Case> cases = {
        {"ASCII", {"plain ", "text"}, "plain text"},
        {"two-byte character split", {"caf\xC3", "\xA9"}, "caf\xC3\xA9"},
        {"four-byte character byte by byte", {"\xF0", "\x9F", "\x9A", "\x91"}, "\xF0\x9F\x9A\x91"},
        {"three-byte character split 1+2", {"\xE2", "\x80\x94!"}, "\xE2\x80\x94!"},
        {"stray continuation byte", {"a\x80", "b"}, "a" + FFFD + "b"},
        {"lead cut short by ASCII", {"\xE2\x82", "A"}, FFFD + "A"},
        {"incomplete character at the end", {"ok\xE2\x82"}, "ok" + FFFD},
        {"overlong form", {"\xC0\xAF"}, FFFD + FFFD},
        {"overlong three-byte form", {"\xE0\x80\xAF"}, FFFD + FFFD + FFFD},
        {"surrogate", {"\xED\xA0", "\x80"}, FFFD + FFFD + FFFD},
        {"past U+10FFFF", {"\xF4\x90\x80\x80"}, FFFD + FFFD + FFFD + FFFD},
        {"byte that starts nothing", {"\xF5x"}, FFFD + "x"},
        {"two leads in a row", {"\xC3", "\xC3\xA9"}, FFFD + "\xC3\xA9"},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.label);
        Utf8Stream stream;
        std::string text;
        for (const std::string& piece : c.pieces) {
            const std::string released = stream.push(piece);
            // Checked on every push, not only at the end, so a half character must never be
            // released early.
            EXPECT_TRUE(is_valid_utf8(released));
            text += released;
        }
        // finish() flushes a still-incomplete tail, which becomes a single replacement, as with
        // "ok" followed by two bytes of a three-byte character.
        text += stream.finish();
        EXPECT_EQ(text, c.text);
    }
}

// Valid text comes out unchanged however it is cut; arbitrary bytes always come out valid.
TEST(Utf8Stream, AnySplitOfAnyBytesGivesValidText) {
    const std::string valid = "Burn: cool \u2014 20 min, caf\u00E9, \u65E5\u672C, \U0001F691 ok";
    // Fixed seed, so a failing split can be reproduced.
    std::mt19937 random(7);
    auto feed_in_random_pieces = [&random](const std::string& input) {
        Utf8Stream stream;
        std::string text;
        for (std::size_t i = 0; i < input.size();) {
            // Sizes 1 to 4 let cuts fall at every position inside the longest, four-byte,
            // characters; substr shortens the last piece at the end of the input.
            const std::size_t size = 1 + random() % 4;
            text += stream.push(input.substr(i, size));
            i += size;
        }
        return text + stream.finish();
    };
    for (int round = 0; round < 500; ++round) {
        ASSERT_EQ(feed_in_random_pieces(valid), valid);
        std::string noise(32, '\0');
        // 32 random bytes, almost surely invalid somewhere; only the validity of the output is
        // checked, not its content.
        for (char& byte : noise) byte = static_cast<char>(random() & 0xFF);
        ASSERT_TRUE(is_valid_utf8(feed_in_random_pieces(noise)));
    }
}

}  // namespace
}  // namespace calvadi::agent
