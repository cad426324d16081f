/*
 * Tests apply_release_manifest and is_download_address. The first reads a manifest (latest,
 * base_url, and releases keyed by version with artifact lists) for a host and fills an answer
 * object in place. The second accepts https addresses that have a host, and http only when
 * allowed. build() and manifest() produce a valid input that each case alters in one spot. Every
 * case starts from first_answer(), the answer before any manifest is read, and compares the whole
 * result with key order ignored.
 */
#include "updates/release_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace calvadi::updates {
namespace {

using json::Json;

// Every case runs for this host, which gives the error name no_desktop_build_for_linux_x86_64.
const HostPlatform HOST{"linux", "x86_64"};
// 64 hex digits, the accepted digest length; 63 and 65 are refused below.
const std::string DIGEST(64, 'a');
const std::string BUILD_FILE = "0.6.10/calvadi-linux-x86_64.tar.gz";

// In changes, a null value deletes that key and any other value replaces or adds it. For example,
// {{"bytes", nullptr}} removes the size.
Json build(Json changes = Json::object()) {
    Json artifact = {{"kind", "desktop"},  {"platform", "linux"}, {"arch", "x86_64"},
                     {"file", BUILD_FILE}, {"bytes", 52'428'800}, {"sha256", DIGEST}};
    for (auto& [key, value] : changes.items()) {
        if (value.is_null()) {
            artifact.erase(key);
        } else {
            artifact[key] = value;
        }
    }
    return artifact;
}

// Each manifest also lists 0.6.5, the current version, so latest decides which release's artifacts
// are read.
Json manifest(Json artifacts, Json latest = "0.6.10",
              Json base_url = "https://dl.example.org/calvadi/") {
    return {{"latest", latest},
            {"base_url", base_url},
            {"releases",
             {{"0.6.10", {{"artifacts", artifacts}}}, {"0.6.5", {{"artifacts", {build()}}}}}}};
}

// The state before any manifest is read: version 0.6.5 is current, ok is false, and no update is
// offered.
Json first_answer() {
    return {{"ok", false},         {"current", "0.6.5"},
            {"latest", "0.6.5"},   {"update_available", false},
            {"platform", "linux"}, {"arch", "x86_64"}};
}

// A shallow merge: only top-level keys of answer are replaced.
Json with(Json answer, const Json& changes) {
    for (auto& [key, value] : changes.items()) answer[key] = value;
    return answer;
}

// Key order is not part of the answer's meaning.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

struct ManifestCase {
    const char* name;
    Json manifest;
    bool allow_http;
    Json expected;
};

// found is the full answer for a valid manifest, with url being base_url joined to file. no_build
// means latest was read but no usable artifact was found. malformed leaves latest at 0.6.5.
// malformed_build keeps the new latest and only swaps the error.
TEST(ReleaseManifest, EveryOutcomeOfReadingAManifest) {
    const Json found =
        with(first_answer(), {{"ok", true},
                              {"latest", "0.6.10"},
                              {"update_available", true},
                              {"url", "https://dl.example.org/calvadi/" + BUILD_FILE},
                              {"sha256", DIGEST},
                              {"bytes", 52'428'800},
                              {"file", BUILD_FILE}});
    const Json no_build =
        with(first_answer(),
             {{"ok", false}, {"latest", "0.6.10"}, {"error", "no_desktop_build_for_linux_x86_64"}});
    const Json malformed = with(first_answer(), {{"error", "malformed_manifest"}});
    const Json malformed_build = with(no_build, {{"error", "malformed_manifest"}});
    // 64 is the longest latest accepted. version_64_chars is 64 two-byte UTF-8 characters, 128
    // bytes, and is still accepted, so the limit counts characters.
    const std::string version_64(64, '9');
    std::string version_64_chars;
    for (int i = 0; i < 64; ++i) version_64_chars += "é";

    // In the first-match case, entries one to three differ in kind, platform or arch, the fourth
    // matches, and the fifth is never read. The same version still fills ok, url and digest, but
    // without an update. An uppercase digest comes back lowercased, and a missing size becomes 0.
    // 2^64-1 is the largest accepted size. Runs of slashes between base and file become one,
    // though file is reported as given. A file of "/" leaves nothing to download. The non-ASCII
    // case hides a non-ASCII letter in the host.
    const ManifestCase cases[] = {
        {"newer build", manifest({build()}), false, found},
        {"first matching entry wins",
         manifest({build({{"kind", "installer"}}), build({{"platform", "darwin"}}),
                   build({{"arch", "arm64"}}), build(), build({{"file", "second"}})}),
         false, found},
        {"same version", manifest({build()}, "0.6.5"), false,
         with(found, {{"latest", "0.6.5"},
                      {"update_available", false},
                      {"url", "https://dl.example.org/calvadi/" + BUILD_FILE}})},
        {"digest lower-cased, size missing",
         manifest({build({{"sha256", std::string(64, 'F')}, {"bytes", nullptr}})}), false,
         with(found, {{"sha256", std::string(64, 'f')}, {"bytes", 0}})},
        {"largest size", manifest({build({{"bytes", 18446744073709551615ULL}})}), false,
         with(found, {{"bytes", 18446744073709551615ULL}})},
        {"slashes between the parts",
         manifest({build({{"file", "///" + BUILD_FILE}})}, "0.6.10",
                  "https://dl.example.org/calvadi///"),
         false, with(found, {{"file", "///" + BUILD_FILE}})},
        {"http base allowed", manifest({build()}, "0.6.10", "http://127.0.0.1:8080"), true,
         with(found, {{"url", "http://127.0.0.1:8080/" + BUILD_FILE}})},
        {"no build for this host",
         manifest({build({{"arch", "arm64"}}), build({{"platform", "windows"}})}), false, no_build},
        {"no desktop build", manifest({build({{"kind", "mobile"}})}), false, no_build},
        {"no release for latest", manifest({build()}, "0.7"), false,
         with(no_build, {{"latest", "0.7"}})},
        {"artifacts not a list", manifest(Json::object()), false, no_build},
        {"entry not an object", manifest({"desktop", 7, nullptr}), false, no_build},
        {"empty file", manifest({build({{"file", "/"}})}), false, no_build},
        {"no base_url", manifest({build()}, "0.6.10", nullptr), false, no_build},
        {"base_url not text", manifest({build()}, "0.6.10", 5), false, no_build},
        {"no latest", Json{{"releases", Json::object()}}, false, malformed},
        {"latest a number", manifest({build()}, 1), false, malformed},
        {"latest blank", manifest({build()}, " \t"), false, malformed},
        {"latest 65 characters", manifest({build()}, version_64 + "9"), false, malformed},
        {"latest 64 characters", manifest({build()}, version_64), false,
         with(no_build, {{"latest", version_64}})},
        {"latest 64 two-byte characters", manifest({build()}, version_64_chars), false,
         with(no_build, {{"latest", version_64_chars}})},
        {"digest 63 digits", manifest({build({{"sha256", std::string(63, 'a')}})}), false,
         malformed_build},
        {"digest 65 digits", manifest({build({{"sha256", std::string(65, 'a')}})}), false,
         malformed_build},
        {"digest not hex", manifest({build({{"sha256", std::string(63, 'a') + "g"}})}), false,
         malformed_build},
        {"digest missing", manifest({build({{"sha256", nullptr}})}), false, malformed_build},
        {"digest a number", manifest({build({{"sha256", 12}})}), false, malformed_build},
        {"negative size", manifest({build({{"bytes", -1}})}), false, malformed_build},
        {"fractional size", manifest({build({{"bytes", 1.5}})}), false, malformed_build},
        {"size as text", manifest({build({{"bytes", "12"}})}), false, malformed_build},
        {"size true", manifest({build({{"bytes", true}})}), false, malformed_build},
        {"javascript base", manifest({build()}, "0.6.10", "javascript:alert(1)//"), false,
         malformed_build},
        {"file base", manifest({build()}, "0.6.10", "file:///usr/bin"), false, malformed_build},
        {"data base", manifest({build()}, "0.6.10", "data:text/html,"), false, malformed_build},
        {"http base refused", manifest({build()}, "0.6.10", "http://dl.example.org"), false,
         malformed_build},
        {"no host", manifest({build()}, "0.6.10", "https://"), false, malformed_build},
        {"empty host with port", manifest({build()}, "0.6.10", "https://:443"), false,
         malformed_build},
        {"user before host", manifest({build()}, "0.6.10", "https://example.org@evil.example"),
         false, malformed_build},
        {"blank in address", manifest({build({{"file", "a b.tar.gz"}})}), false, malformed_build},
        {"control character in address", manifest({build({{"file", "a\nb"}})}), false,
         malformed_build},
        {"non-ASCII in address", manifest({build()}, "0.6.10", "https://dl.exаmple.org"), false,
         malformed_build},
    };
    for (const ManifestCase& c : cases) {
        // Each case applies to a fresh answer, so no state carries over between cases.
        Json answer = first_answer();
        apply_release_manifest(c.manifest, HOST, c.allow_http, answer);
        // Both sides are reparsed into nlohmann::json, whose objects do not keep insertion order.
        EXPECT_EQ(unordered(answer), unordered(c.expected)) << c.name;
    }
}

// The scheme is matched without regard to case. A bracketed IPv6 host must be closed and
// non-empty, and an empty host is refused. Schemes other than https and allowed http are refused
// even when allow_http is true.
TEST(ReleaseManifest, DownloadAddresses) {
    EXPECT_TRUE(is_download_address("https://dl.example.org/a", false));
    EXPECT_TRUE(is_download_address("HTTPS://DL.EXAMPLE.ORG", false));
    EXPECT_TRUE(is_download_address("https://[::1]:8443/a", false));
    EXPECT_TRUE(is_download_address("https://127.0.0.1:8443?x", false));
    EXPECT_TRUE(is_download_address("http://127.0.0.1/a", true));
    EXPECT_FALSE(is_download_address("http://127.0.0.1/a", false));
    EXPECT_FALSE(is_download_address("https://[::1/a", false));
    EXPECT_FALSE(is_download_address("https://[]/a", false));
    EXPECT_FALSE(is_download_address("https:///a", false));
    EXPECT_FALSE(is_download_address("https://#x", false));
    EXPECT_FALSE(is_download_address("javascript://dl.example.org/%0aalert(1)", true));
    EXPECT_FALSE(is_download_address("ftp://dl.example.org/a", true));
    EXPECT_FALSE(is_download_address("", true));
}

}  // namespace
}  // namespace calvadi::updates
