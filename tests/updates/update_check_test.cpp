// The update check against manifest publishers on loopback: every error code, hostile
// manifests, and exactly one request per check.
#include "updates/update_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/signed_alert_service/gzip_body.h"
#include "support/update_manifest_server.h"

namespace calvadi::updates {
namespace {

using json::Json;
using testing::StandInReply;
using testing::UpdateManifestServer;
using Transport = UpdateManifestServer::Transport;

// The platform of the one build in manifest_for, so checks with HOST find it. The "other
// processor" case uses arm64 instead and finds none.
const HostPlatform HOST{"linux", "x86_64"};
// 64 characters, the length of a hex SHA-256 digest. The check must pass it through unchanged as
// "sha256".
const std::string DIGEST(64, 'c');

// Latest is 0.6.10, newer than the app's 0.6.5 because the pieces compare as numbers, with one
// linux x86_64 desktop build. The expected URL is base_url, a slash and the file name, so
// https_.url("/dl") gives ".../dl/calvadi-0.6.10.tar.gz".
Json manifest_for(const std::string& base_url) {
    const Json build = {{"kind", "desktop"}, {"platform", "linux"},
                        {"arch", "x86_64"},  {"file", "calvadi-0.6.10.tar.gz"},
                        {"bytes", 4096},     {"sha256", DIGEST}};
    return {{"latest", "0.6.10"},
            {"base_url", base_url},
            {"releases", {{"0.6.10", {{"artifacts", {build}}}}}}};
}

// An empty string when the answer has no error, so starts_with can be applied to every answer.
std::string error_of(const Json& answer) { return answer.value("error", std::string()); }

// Two loopback publishers, one https and one plain http, each recording its requests so tests can
// count what a check fetched.
class UpdateCheck : public ::testing::Test {
  protected:
    // A check of `path` on the https publisher, trusting its certificate.
    Json check(const std::string& path) {
        // Supplies the publisher's CA file so the handshake succeeds. Checks built without ca_file
        // expect a certificate failure instead.
        return check_for_update(settings(https_.url(path)),
                                {.host = HOST, .ca_file = https_.ca_file()});
    }
    // The app is 0.6.5 throughout. allow_http defaults to false, so plain http is refused unless a
    // test turns it on.
    static config::UpdateSettings settings(std::string url, bool allow_http = false) {
        return {.app_version = "0.6.5", .releases_url = std::move(url), .allow_http = allow_http};
    }
    void serve(const std::string& path, StandInReply reply) {
        https_.serve(path, std::move(reply));
    }

    UpdateManifestServer https_{Transport::https};
    UpdateManifestServer http_{Transport::http};
};

TEST_F(UpdateCheck, FindsTheNewerBuildWithOneRequestForTheManifestOnly) {
    // The manifest points downloads at /dl on the same server, which lets the request count show
    // the build was never fetched.
    serve("/releases.json", {.body = manifest_for(https_.url("/dl")).dump()});
    const Json answer = check("/releases.json");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["current"], "0.6.5");
    EXPECT_EQ(answer["latest"], "0.6.10");
    EXPECT_EQ(answer["update_available"], true);
    EXPECT_EQ(answer["url"], https_.url("/dl/calvadi-0.6.10.tar.gz"));
    EXPECT_EQ(answer["sha256"], DIGEST);
    EXPECT_EQ(answer["bytes"], 4096);
    EXPECT_FALSE(answer.contains("error"));

    const auto requests = https_.requests();
    ASSERT_EQ(requests.size(), 1u);  // the manifest; never the build itself
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/releases.json");
    // Exact header value, because the publisher sees only this agent string.
    EXPECT_EQ(requests[0].header("user-agent"), "calvadi-app-update");
}

TEST_F(UpdateCheck, AGzipManifestIsRead) {
    serve("/releases.json", {.headers = {{"Content-Encoding", "gzip"}},
                             .body = testing::gzip(manifest_for(https_.url("/dl")).dump())});
    EXPECT_EQ(check("/releases.json")["update_available"], true);
}

TEST_F(UpdateCheck, PlainHttpOnlyWithTheSetting) {
    http_.serve("/releases.json", {.body = manifest_for(http_.url("/dl")).dump()});
    const std::string url = http_.url("/releases.json");

    const Json refused = check_for_update(settings(url), {.host = HOST});
    EXPECT_EQ(error_of(refused), "refusing_non_https");
    // With no manifest read, "latest" falls back to the current version.
    EXPECT_EQ(refused["latest"], "0.6.5");
    // The refusal comes before any connection, so the http publisher records nothing.
    EXPECT_TRUE(http_.requests().empty());

    const Json allowed = check_for_update(settings(url, true), {.host = HOST});
    EXPECT_EQ(allowed["ok"], true);
    EXPECT_EQ(allowed["url"], http_.url("/dl/calvadi-0.6.10.tar.gz"));
    EXPECT_EQ(http_.requests().size(), 1u);
}

TEST_F(UpdateCheck, EveryErrorCode) {
    serve("/other-platform.json", {.body = manifest_for(https_.url("/dl")).dump()});
    serve("/gone.json", {.status = 404});
    serve("/broken.json", {.status = 500, .body = "{}"});
    // Nothing is expected to listen on port 1, so the connection fails with an "unreachable: "
    // error.
    const std::string closed_port = "https://127.0.0.1:1/releases.json";

    struct Case {
        const char* name;
        Json answer;
        std::string error_start;
    };
    // Each check runs while the array is initialised, in order, so all of them have finished
    // before the loop and the count below.
    const Case cases[] = {
        {"no address", check_for_update(settings(" \t"), {.host = HOST}), "no_releases_url"},
        {"plain http", check_for_update(settings("http://127.0.0.1:1/r.json"), {.host = HOST}),
         "refusing_non_https"},
        {"file address", check_for_update(settings("file:///etc/passwd", true), {.host = HOST}),
         "refusing_non_https"},
        {"ftp address", check_for_update(settings("ftp://127.0.0.1/r.json", true), {.host = HOST}),
         "refusing_non_https"},
        {"not found", check("/gone.json"), "http_404"},
        {"server error", check("/broken.json"), "http_500"},
        {"nothing listening", check_for_update(settings(closed_port), {.host = HOST}),
         "unreachable: "},
        {"untrusted certificate",
         check_for_update(settings(https_.url("/other-platform.json")), {.host = HOST}),
         "unreachable: SSL peer certificate"},
        {"other processor",
         check_for_update(settings(https_.url("/other-platform.json")),
                          {.host = HostPlatform{"linux", "arm64"}, .ca_file = https_.ca_file()}),
         "no_desktop_build_for_linux_arm64"},
    };
    // Only prefixes are compared, because transport failures append library text after
    // "unreachable: ".
    for (const Case& c : cases) {
        EXPECT_TRUE(error_of(c.answer).starts_with(c.error_start))
            << c.name << ": " << c.answer.dump();
        EXPECT_EQ(c.answer["ok"], false) << c.name;
        EXPECT_EQ(c.answer["update_available"], false) << c.name;
        EXPECT_EQ(c.answer["current"], "0.6.5") << c.name;
    }
    // Index 8 is "other processor", the only error case whose manifest was parsed.
    EXPECT_EQ(cases[8].answer["latest"], "0.6.10");  // the manifest was read
    // One request each for the three that reached the publisher: the certificate refusal
    // never got past the handshake.
    EXPECT_EQ(https_.requests().size(), 3u);
}

TEST_F(UpdateCheck, HostileManifests) {
    // 100,000 levels of nesting, deep enough to threaten a recursive parser; the expected result
    // is malformed_manifest, not a crash.
    std::string nested(100'000, '[');
    nested += std::string(100'000, ']');
    // Adjacent literals join, so the escaped bytes sit inside the "latest" string as an invalid
    // UTF-8 sequence.
    const std::string invalid_utf8 = R"({"latest": "0.6.10)"
                                     "\xC3\x28"
                                     R"("})";
    // A javascript: base URL must be rejected as malformed, not joined into a download URL.
    Json javascript = manifest_for("javascript:alert(document.cookie)//");
    // 5 << 20 is 5 MiB of spaces, past the 1,048,576-byte limit that the expected error names.
    serve("/huge.json", {.body = std::string(5 << 20, ' ')});
    // The expected error is about the body rather than the response, so the limit also applies
    // after gzip decoding; 64 << 20 is 64 MiB.
    serve("/bomb.json", {.headers = {{"Content-Encoding", "gzip"}},
                         .body = testing::gzip_bomb("{\"latest\": \"0.6.10\", \"x\": \"",
                                                    std::size_t{64} << 20)});
    serve("/nested.json", {.body = nested});
    serve("/invalid-utf8.json", {.body = invalid_utf8});
    serve("/javascript.json", {.body = javascript.dump()});
    // Valid JSON that is not an object, like the string below, and still malformed.
    serve("/list.json", {.body = "[]"});
    serve("/text.json", {.body = "\"0.6.10\""});
    // Redirects that leave https must fail, and the http publisher must never be contacted.
    serve("/to-http.json", {.status = 302, .headers = {{"Location", http_.url("/releases.json")}}});
    serve("/to-file.json", {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
    http_.serve("/releases.json", {.body = manifest_for(http_.url("/dl")).dump()});

    const std::pair<const char*, const char*> cases[] = {
        {"/huge.json", "unreachable: response larger than 1048576 bytes"},
        {"/bomb.json", "unreachable: response body larger than 1048576 bytes"},
        {"/nested.json", "malformed_manifest"},
        {"/invalid-utf8.json", "malformed_manifest"},
        {"/javascript.json", "malformed_manifest"},
        {"/list.json", "malformed_manifest"},
        {"/text.json", "malformed_manifest"},
        {"/to-http.json", "unreachable: Unsupported protocol: Protocol \"http\""},
        {"/to-file.json", "unreachable: Unsupported protocol: Protocol \"file\""},
    };
    for (const auto& [path, error_start] : cases) {
        // Cleared so that each case counts only its own requests.
        https_.clear_requests();
        const Json answer = check(path);
        EXPECT_TRUE(error_of(answer).starts_with(error_start)) << path << ": " << answer.dump();
        EXPECT_EQ(answer["ok"], false) << path;
        EXPECT_FALSE(answer.contains("url")) << path;
        // Exactly one: a redirect target is never fetched.
        EXPECT_EQ(https_.requests().size(), 1u) << path;
    }
    EXPECT_TRUE(http_.requests().empty());  // no redirect was followed off https
}

// Even with plain http allowed, a redirect to a file: address is refused.
TEST_F(UpdateCheck, AnHttpManifestMayNotRedirectToAFile) {
    http_.serve("/to-file.json", {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
    const Json answer =
        check_for_update(settings(http_.url("/to-file.json"), true), {.host = HOST});
    EXPECT_TRUE(
        error_of(answer).starts_with("unreachable: Unsupported protocol: Protocol \"file\""))
        << answer.dump();
}

TEST_F(UpdateCheck, ADrippingServerIsCutOffAfterTwelveSeconds) {
    const std::string body = manifest_for(https_.url("/dl")).dump();
    // At 8 bytes a second, a manifest of a couple of hundred bytes would take tens of seconds,
    // longer than the check's bound.
    serve("/drip.json", {.body = body, .bytes_per_second = 8});
    // steady_clock, so changes to the system clock cannot skew the measured time.
    const auto start = std::chrono::steady_clock::now();
    const Json answer = check("/drip.json");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(error_of(answer).starts_with("unreachable: ")) << answer.dump();
    // The bound is the whole request's, so the drip cannot stretch it; the slack is for a busy
    // machine, not a measurement.
    EXPECT_GE(took, std::chrono::seconds(11));
    // Far below the drip's full delivery time, which shows the bound covers the whole request and
    // not each read.
    EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace calvadi::updates
