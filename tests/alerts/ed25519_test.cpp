/*
 * Checks ed25519_verify against two JSON vector files loaded from the source tree and against a
 * key pair that libsodium makes at run time. read_vectors and from_hex turn fixture entries into
 * byte vectors. Each case compares the verdict with the expected one, and tallies pin how many
 * vectors of each kind the files hold.
 */
#include "alerts/ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/json_strict.h"

namespace calvadi::alerts {
namespace {

using Json = json::Json;
using Bytes = std::vector<std::uint8_t>;

Json read_vectors(const std::string& name) {
    std::ifstream in(std::string(CALVADI_SOURCE_DIR) + "/tests/fixtures/crypto/" + name);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    return json::parse_strict(text);
}

Bytes from_hex(const std::string& hex) {
    // Two hex digits make one byte, so this is the largest possible size; the resize below trims
    // it to what was actually decoded.
    Bytes bytes(hex.size() / 2);
    std::size_t length = 0;
    // EXPECT rather than ASSERT: a bad hex string is reported with its text, and the caller still
    // runs with whatever is returned.
    EXPECT_EQ(sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &length,
                             nullptr),
              0)
        << hex;
    bytes.resize(length);
    return bytes;
}

Bytes from_text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Ed25519, WycheproofVerdictsHold) {
    const Json vectors = read_vectors("wycheproof_ed25519_test.json");
    int valid = 0, invalid = 0, odd_lengths = 0;
    for (const Json& group : vectors["testGroups"]) {
        const Bytes key = from_hex(group["publicKey"]["pk"]);
        for (const Json& test : group["tests"]) {
            const Bytes signature = from_hex(test["sig"]);
            const bool expected = test["result"] == "valid";
            EXPECT_EQ(ed25519_verify(signature, from_hex(test["msg"]), key), expected)
                << "tcId " << test["tcId"] << " " << test["comment"];
            // The conditional yields one counter or the other as an lvalue, so a single increment
            // records the verdict.
            ++(expected ? valid : invalid);
            if (signature.size() != 64) ++odd_lengths;
        }
    }
    // These counts tie the run to this exact fixture, so a file with vectors added or dropped
    // fails here even if every verdict held.
    EXPECT_EQ(valid, 88);
    EXPECT_EQ(invalid, 63);
    EXPECT_EQ(odd_lengths, 12);  // truncated and padded signatures are simply "no"
}

// Strict and cofactorless: a vector verifies exactly when it has none of these cases.
TEST(Ed25519, CctvVectorsPassOnlyWithoutRefusedCases) {
    const std::set<std::string> refused = {"low_order_A", "low_order_R", "non_canonical_A",
                                           "non_canonical_R", "low_order_residue"};
    const Json vectors = read_vectors("cctv_ed25519vectors.json");
    ASSERT_EQ(vectors.size(), 914u);
    int verified = 0;
    for (const Json& vector : vectors) {
        // A vector with no flags gets an empty list, so none_of holds and it is expected to
        // verify.
        const Json flags = vector["flags"].is_null() ? Json::array() : vector["flags"];
        const bool expected = std::none_of(flags.begin(), flags.end(), [&](const Json& flag) {
            return refused.count(flag.get<std::string>()) > 0;
        });
        // The message is plain text taken byte for byte, while the signature and key are hex.
        const bool result = ed25519_verify(from_hex(vector["sig"]), from_text(vector["msg"]),
                                           from_hex(vector["key"]));
        EXPECT_EQ(result, expected) << "vector " << vector["number"] << " " << flags.dump();
        verified += result;
    }
    // Of the 914 vectors, only these 43 carry none of the refused flags.
    EXPECT_EQ(verified, 43);
}

TEST(Ed25519, WrongLengthsAndZeroKeysAreNo) {
    // sodium_init returns 0 or 1 on success and a negative value on failure; key generation below
    // needs it.
    ASSERT_GE(sodium_init(), 0);
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 64> secret{};
    crypto_sign_keypair(key.data(), secret.data());
    const Bytes message = from_text("alert");
    Bytes signature(64);
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
    // The untouched signature must pass first, so each rejection below comes from the one change
    // it makes.
    ASSERT_TRUE(ed25519_verify(signature, message, key));

    EXPECT_FALSE(ed25519_verify(Bytes(signature.begin(), signature.end() - 1), message, key));
    EXPECT_FALSE(ed25519_verify(signature, message, Bytes(key.begin(), key.end() - 1)));
    EXPECT_FALSE(ed25519_verify({}, message, {}));
    EXPECT_FALSE(ed25519_verify(signature, from_text("alerT"), key));
    EXPECT_FALSE(ed25519_verify(signature, message, Bytes(32, 0)));
    EXPECT_FALSE(ed25519_verify(Bytes(64, 0), message, Bytes(32, 0)));
}

}  // namespace
}  // namespace calvadi::alerts
