/*
 * Tests for fetching a model file over HTTP and installing it. They cover the file name taken from
 * a URL, the digest a server publishes, hashing a file in chunks, and downloads that resume
 * through a `.part` file. The last group drives `ModelInstaller`, which runs the download in the
 * background and is watched by polling `status()`. A local `RangeServer` serves the content,
 * records every request it gets, and can cut replies, throttle them, ignore `Range` or publish
 * wrong digests. Most checks read back that request log (HEAD first, then the `Range` of each GET)
 * to prove where a download started.
 */
#include "agent/model_install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "agent/model_download.h"
#include "base/digest.h"
#include "base/files.h"
#include "support/range_server/range_server.h"
#include "support/range_server/silent_listener.h"
#include "support/test_support.h"

namespace calvadi::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DigestMode;
using testing::RangeServer;
using testing::RangeServerOptions;
using testing::TempDir;

constexpr std::size_t MODEL_SIZE = 3'000'000;

const std::string& model_bytes() {
    // The bytes are built once, on first use, and shared by every test. The server's content and
    // each comparison therefore use the same string.
    static const std::string bytes = testing::patterned_bytes(MODEL_SIZE);
    return bytes;
}

// A file that cannot be read becomes a marker string, so an `EXPECT_EQ` fails with a message
// instead of ending the test.
std::string content_of(const fs::path& file) { return read_file(file).value_or("<unreadable>"); }

std::vector<std::string> get_ranges(const RangeServer& server) {
    std::vector<std::string> ranges;
    // HEAD requests are left out, so the result lists only the transfers. "none" marks a GET with
    // no `Range`, which is a download from byte zero.
    for (const auto& request : server.requests()) {
        if (request.method == "GET") ranges.push_back(request.range.value_or("none"));
    }
    return ranges;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code error;
    // The `error_code` overload leaves the iterator at its end if the folder is missing, so a
    // missing folder gives an empty set instead of throwing.
    for (const auto& entry : fs::directory_iterator(dir, error))
        names.insert(entry.path().filename());
    return names;
}

// Short pauses between attempts so that retries take milliseconds.
DownloadOptions quick(DownloadOptions options = {}) {
    // Only the wait unit changes; the number of retries stays as given or at its default.
    options.retry_wait_unit = 5ms;
    return options;
}

// An installer for a model at `url`, with its data folders inside `dir`.
struct InstallSetup {
    // The config points the model URL at the test server. The installer gets five retries with 5
    // ms waits, so failing attempts finish quickly.
    InstallSetup(const fs::path& dir, const std::string& url)
        : config(testing::test_config(dir, {{"CALVADI_HERMES_URL", url}})),
          installer(config, {.retries = 5, .retry_wait_unit = 5ms}) {}

    // This is the state of the current or last background download, such as "starting",
    // "downloading", "done", "error", "cancelled" or "idle".
    std::string state() const { return installer.status()["download"]["state"]; }

    // Polls until the download reaches one of the final states (a bound, not a measurement).
    std::string wait_until_finished() const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string now = state();
            if (now == "done" || now == "error" || now == "cancelled") return now;
            std::this_thread::sleep_for(5ms);
        }
        // No test expects this text, so an `ASSERT_EQ` on the result fails with it as the message.
        return "still running after 60 s";
    }

    // `config` must be declared before `installer`. Members are built in declaration order, and
    // the installer is built from this config.
    config::Config config;
    ModelInstaller installer;
};

// Waits until the partial file has some bytes in it.
bool wait_for_partial_bytes(const fs::path& part) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code error;
    while (std::chrono::steady_clock::now() < deadline) {
        // `file_size` with an `error_code` returns `uintmax_t(-1)` for a missing file, and that is
        // greater than zero. The `!error` test stops a file that does not exist yet from counting
        // as filled.
        if (fs::file_size(part, error) > 0 && !error) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

TEST(ModelFileName, IsTheLastPathSegmentWhenThatIsAPlainModelName) {
    // Query strings, fragments and trailing slashes are dropped. A last segment that does not end
    // in `.gguf`, starts with a dot, or holds a backslash or colon falls back to `hermes.gguf`, as
    // does an empty path.
    const std::pair<const char*, const char*> cases[] = {
        {"https://hub.test/org/repo/resolve/main/Hermes-2-Pro.Q4_K_M.gguf",
         "Hermes-2-Pro.Q4_K_M.gguf"},
        {"https://hub.test/a/model.gguf?download=true#top", "model.gguf"},
        {"https://hub.test/a/model.gguf///", "model.gguf"},
        {"https://hub.test/a/model.bin", "hermes.gguf"},
        {"https://hub.test/a/.gguf", "hermes.gguf"},
        {"https://hub.test/a/.hidden.gguf", "hermes.gguf"},
        {"https://hub.test/a/a%2F..%2Fevil.gguf", "a%2F..%2Fevil.gguf"},  // never decoded
        {"https://hub.test/a/..\\evil.gguf", "hermes.gguf"},
        {"https://hub.test/a/c:evil.gguf", "hermes.gguf"},
        {"https://hub.test", "hermes.gguf"},
        {"https://hub.test/", "hermes.gguf"},
        {"https://hub.test/x.gguf/", "x.gguf"},
        {"", "hermes.gguf"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(model_file_name(url), expected) << url;
}

TEST(ModelDigest, PublishedDigestIsReadFromAnyResponseOfTheChain) {
    struct Case {
        const char* what;
        RangeServerOptions options;
        bool via_redirect;
        bool found;
    };
    // In the last case the digest is published only on the redirect, but the file URL is asked
    // directly. The redirect is never seen, so nothing is found.
    const Case cases[] = {
        {"X-Linked-Etag on the file", {.content = "abc"}, false, true},
        {"ETag on the file", {.content = "abc", .digest_header = "ETag"}, false, true},
        {"only on the redirect", {.content = "abc", .digest_on_redirect_only = true}, true, true},
        {"none", {.content = "abc", .digest = DigestMode::none}, false, false},
        {"none on the file, redirect skipped",
         {.content = "abc", .digest_on_redirect_only = true},
         false,
         false},
    };
    for (const Case& c : cases) {
        RangeServer server(c.options);
        const auto digest =
            published_sha(c.via_redirect ? server.redirect_url() : server.file_url());
        EXPECT_EQ(digest.has_value(), c.found) << c.what;
        if (digest) {
            EXPECT_EQ(*digest, sha256_hex("abc")) << c.what;
        }
        // The digest is looked up with a HEAD, so the lookup does not transfer the file.
        EXPECT_EQ(server.requests().front().method, "HEAD") << c.what;
    }
    // A connection refused on a closed port yields no digest instead of an exception.
    EXPECT_EQ(
        published_sha("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/m.gguf"),
        std::nullopt);
}

TEST(ModelDigest, FileDigestMatchesAcrossChunksAndStopsWhenCancelled) {
    TempDir dir;
    // One full chunk plus 12,345 bytes makes the hash cross a chunk boundary with a short last
    // chunk.
    const std::string big = testing::patterned_bytes(DIGEST_CHUNK_BYTES + 12'345);
    const fs::path file = dir.write("big.bin", big);
    EXPECT_EQ(sha256_file(file), sha256_hex(big));
    // A fixed hex value checks the file hash against a known answer, not just against
    // `sha256_hex`.
    EXPECT_EQ(sha256_file(dir.write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_file(dir.write("empty", "")), sha256_hex(""));

    int asked = 0;
    // The callback says "cancel" on its second call. The first chunk is hashed, then hashing stops
    // before the second chunk and no digest is returned.
    EXPECT_EQ(sha256_file(file, [&] { return ++asked == 2; }), std::nullopt)
        << "the cancel test runs before each chunk";
    EXPECT_EQ(asked, 2);
    // A missing file throws instead of returning `nullopt`, which is kept for cancellation.
    EXPECT_THROW(sha256_file(dir.path() / "missing"), std::system_error);
}

TEST(ModelDownload, VerifiedWhateverResponseCarriesTheDigest) {
    struct Case {
        const char* what;
        RangeServerOptions options;
        bool via_redirect;
    };
    const Case cases[] = {
        {"X-Linked-Etag", {.content = model_bytes()}, false},
        {"ETag", {.content = model_bytes(), .digest_header = "ETag"}, false},
        {"on the redirect only", {.content = model_bytes(), .digest_on_redirect_only = true}, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        RangeServer server(c.options);
        std::vector<std::string> states;
        DownloadOptions options = quick();
        options.on_progress = [&](const DownloadProgress& progress) {
            states.push_back(progress.state);
        };
        const fs::path dest = dir.path() / "hermes" / "model.gguf";
        const std::string url = c.via_redirect ? server.redirect_url() : server.file_url();
        EXPECT_EQ(download_file(url, dest, options), dest) << c.what;
        EXPECT_EQ(content_of(dest), model_bytes()) << c.what;
        // Only the finished file is left: no `.part` or other leftover sits beside it.
        EXPECT_EQ(names_in(dest.parent_path()), std::set<std::string>{"model.gguf"}) << c.what;
        ASSERT_GE(states.size(), 3u) << c.what;
        EXPECT_EQ(states.front(), "downloading") << c.what;
        // Verification is reported after the last byte and just before "done".
        EXPECT_EQ(states[states.size() - 2], "verifying") << c.what;
        EXPECT_EQ(states.back(), "done") << c.what;
    }
}

TEST(ModelDownload, ADroppedTransferResumesWithARange) {
    TempDir dir;
    // The first two GET replies are cut after 1,200,000 bytes each. Later replies run to the end.
    RangeServer server({.content = model_bytes(), .cut_responses = 2, .cut_after = 1'200'000});
    std::vector<DownloadProgress> retries;
    DownloadOptions options = quick();
    options.on_progress = [&](const DownloadProgress& progress) {
        if (progress.state == "retrying") retries.push_back(progress);
    };
    const fs::path dest = dir.path() / "model.gguf";
    download_file(server.file_url(), dest, options);

    EXPECT_EQ(content_of(dest), model_bytes());
    const auto ranges = get_ranges(server);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0], "none");
    EXPECT_EQ(ranges[1], "bytes=1200000-");  // the first cut kept every byte it received
    // The second attempt was cut 1,200,000 bytes into its own range.
    EXPECT_EQ(ranges[2], "bytes=2400000-");
    // There is one "retrying" report per cut, numbered from 1, and each carries the error that
    // caused it.
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0].attempt, 1);
    EXPECT_EQ(retries[1].attempt, 2);
    EXPECT_FALSE(retries[0].error.value_or("").empty());
}

TEST(ModelDownload, AServerThatIgnoresTheRangeRestartsFromZero) {
    TempDir dir;
    RangeServer server({.content = model_bytes(), .honour_range = false});
    const fs::path dest = dir.path() / "model.gguf";
    // A 1,000,000-byte partial file of 'x' is asked to resume with `bytes=1000000-`. The server
    // answers with the whole file.
    dir.write("model.gguf.part", std::string(1'000'000, 'x'));

    download_file(server.file_url(), dest, quick());
    EXPECT_EQ(content_of(dest), model_bytes())
        << "a full reply is never appended to a partial file";
    // There is only one GET: the full reply is written from zero instead of being retried.
    EXPECT_EQ(get_ranges(server), std::vector<std::string>{"bytes=1000000-"});
}

TEST(ModelDownload, APartialFileHoldingTheWholeModelIsVerifiedAtOnce) {
    TempDir dir;
    RangeServer server({.content = model_bytes()});
    const fs::path dest = dir.path() / "model.gguf";
    dir.write("model.gguf.part", model_bytes());
    download_file(server.file_url(), dest, quick());
    EXPECT_EQ(content_of(dest), model_bytes());
    // `bytes=3000000-` asks past the last byte, so the server refuses the range. The download then
    // treats the partial file as complete and verifies it.
    EXPECT_EQ(get_ranges(server), std::vector<std::string>{"bytes=3000000-"})
        << "one 416, no retries";

    // A partial file longer than the server's file is of something else: start over.
    TempDir other;
    other.write("model.gguf.part", model_bytes() + "tail");
    RangeServer again({.content = model_bytes()});
    download_file(again.file_url(), other.path() / "model.gguf", quick());
    EXPECT_EQ(content_of(other.path() / "model.gguf"), model_bytes());
    // The 3,000,004-byte partial file asks for `bytes=3000004-`. It is then thrown away and
    // fetched again with no `Range`.
    EXPECT_EQ(get_ranges(again), (std::vector<std::string>{"bytes=3000004-", "none"}));
}

TEST(ModelDownload, GivesUpAfterTheLastAttemptAndSaysWhatIsKept) {
    TempDir dir;
    // The file is served only at another path, so every GET for `/model.gguf` gets a 404.
    RangeServer server({.content = model_bytes(), .path = "/elsewhere.gguf"});
    dir.write("model.gguf.part", std::string(1'500'000, 'p'));
    DownloadOptions options = quick();
    options.retries = 2;
    try {
        download_file(server.base_url() + "/model.gguf", dir.path() / "model.gguf", options);
        ADD_FAILURE() << "a missing file was installed";
    } catch (const std::runtime_error& failure) {
        // The kept 1,500,000 bytes are reported rounded, as "2 MB".
        EXPECT_STREQ(failure.what(),
                     "gave up after 2 attempts; 2 MB kept — starting again will resume from there "
                     "(HTTP 404)");
    }
    // `retries = 2` means two GETs in total, not two more after the first.
    EXPECT_EQ(get_ranges(server).size(), 2u);
    // A failed attempt leaves the partial file as it was.
    EXPECT_EQ(fs::file_size(dir.path() / "model.gguf.part"), 1'500'000u);
}

TEST(ModelDownload, CancelDuringVerificationKeepsTheWholePartialFileForTheNextStart) {
    TempDir dir;
    RangeServer server({.content = model_bytes()});
    const fs::path dest = dir.path() / "model.gguf";
    bool verifying = false;
    DownloadOptions options = quick();
    options.on_progress = [&](const DownloadProgress& progress) {
        verifying = verifying || progress.state == "verifying";
    };
    // Cancel is asked for only once "verifying" has been reported, so the whole file has arrived
    // and the check is interrupted.
    options.should_cancel = [&] { return verifying; };
    EXPECT_THROW(download_file(server.file_url(), dest, options), Cancelled);
    // The cancelled check installs nothing; the complete data stays in the `.part` file.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"model.gguf.part"});
    EXPECT_EQ(fs::file_size(partial_file(dest)), MODEL_SIZE);

    download_file(server.file_url(), dest, quick());
    EXPECT_EQ(content_of(dest), model_bytes());
    // The second run sends `bytes=3000000-`, gets the refusal for a range past the end, and
    // verifies the kept file without downloading it again.
    EXPECT_EQ(get_ranges(server), (std::vector<std::string>{"none", "bytes=3000000-"}));
}

TEST(ModelInstall, InstallsAVerifiedModelAndReportsIt) {
    TempDir dir;
    RangeServer server({.content = model_bytes()});
    InstallSetup setup(dir.path(), server.file_url());
    std::optional<fs::path> done_with;
    // `start` returns at once with the state "starting". The callback gets the model's path once
    // the install is done.
    const json::Json first =
        setup.installer.start([&](const fs::path& model) { done_with = model; });
    EXPECT_EQ(first["state"], "starting");
    ASSERT_EQ(setup.wait_until_finished(), "done");

    const fs::path expected = setup.installer.target_dir() / "model.gguf";
    EXPECT_EQ(setup.installer.target_dir(), dir.path() / "user" / "hermes");
    EXPECT_EQ(done_with, expected);
    // The config now finds the installed model.
    EXPECT_EQ(config::hermes_gguf(setup.config), expected);
    const json::Json status = setup.installer.status();
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["path"], expected.string());
    EXPECT_EQ(status["bytes"], MODEL_SIZE);
    EXPECT_EQ(status["removable"], true);
    // Nothing partial is left to resume after a successful install.
    EXPECT_EQ(status["resumable_bytes"], 0);
    EXPECT_EQ(status["url"], server.file_url());
    EXPECT_EQ(status["download"]["downloaded"], MODEL_SIZE);
    EXPECT_EQ(status["download"]["total"], MODEL_SIZE);
    EXPECT_TRUE(status["download"]["error"].is_null());
    EXPECT_EQ(status["download"]["verified"], true);
    EXPECT_TRUE(status["readiness"].contains("can_run"));
    EXPECT_TRUE(status["runtime_ok"].is_boolean());
    std::vector<std::string> methods;
    for (const auto& request : server.requests()) methods.push_back(request.method);
    // One HEAD for the digest and one GET for the file: no retries and no second transfer.
    EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "GET"}));
}

TEST(ModelInstall, WithoutAPublishedDigestTheModelIsInstalledUnverified) {
    TempDir dir;
    RangeServer server({.content = model_bytes(), .digest = DigestMode::none});
    InstallSetup setup(dir.path(), server.file_url());
    ::testing::internal::CaptureStderr();
    // Stderr was captured before `start`, because the warning is written by the background
    // download.
    setup.installer.start();
    const std::string outcome = setup.wait_until_finished();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(outcome, "done");
    EXPECT_NE(
        log.find("no published digest for " + server.file_url() + " — cannot verify this download"),
        std::string::npos)
        << log;
    const json::Json status = setup.installer.status();
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["download"]["verified"], false);
    EXPECT_EQ(content_of(setup.installer.target_dir() / "model.gguf"), model_bytes());
}

TEST(ModelInstall, AWrongDigestSetsTheCopyAsideAndTheNextStartBeginsAgain) {
    TempDir dir;
    RangeServer server({.content = model_bytes(), .digest = DigestMode::wrong});
    InstallSetup setup(dir.path(), server.file_url());
    setup.installer.start();
    ASSERT_EQ(setup.wait_until_finished(), "error");

    // `want` is whatever digest the server publishes in wrong mode.
    const std::string want = published_sha(server.file_url()).value_or("none published");
    EXPECT_EQ(setup.installer.status()["download"]["error"],
              "checksum mismatch — expected " + want + ", got " + sha256_hex(model_bytes()) +
                  ". The download was NOT installed; the bad copy is at model.gguf.corrupt.");
    // A failed check keeps only the renamed bad copy: no `.part` and no `.gguf` is left behind.
    EXPECT_EQ(names_in(setup.installer.target_dir()), std::set<std::string>{"model.gguf.corrupt"});
    EXPECT_EQ(config::hermes_gguf(setup.config), std::nullopt);
    EXPECT_EQ(setup.installer.status()["installed"], false);

    // The server now publishes the right digest for the same content.
    server.update([](RangeServerOptions& options) { options.digest = DigestMode::right; });
    setup.installer.start();
    ASSERT_EQ(setup.wait_until_finished(), "done");
    // The second run starts from zero. A copy that failed its check is never resumed.
    EXPECT_EQ(get_ranges(server), (std::vector<std::string>{"none", "none"}));
    EXPECT_EQ(content_of(setup.installer.target_dir() / "model.gguf"), model_bytes());
}

TEST(ModelInstall, CancelKeepsThePartialFileAndTheNextStartResumesIt) {
    TempDir dir;
    // At 1,000,000 bytes per second the 3 MB transfer takes about three seconds, which leaves time
    // to cancel partway through.
    RangeServer server({.content = model_bytes(), .bytes_per_second = 1'000'000});
    InstallSetup setup(dir.path(), server.file_url());
    setup.installer.start();
    const fs::path part = setup.installer.target_dir() / "model.gguf.part";
    ASSERT_TRUE(wait_for_partial_bytes(part));
    setup.installer.cancel();
    ASSERT_EQ(setup.wait_until_finished(), "cancelled");

    const std::uint64_t kept = fs::file_size(part);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, MODEL_SIZE);
    // The status reports exactly the bytes kept in the `.part` file.
    EXPECT_EQ(setup.installer.status()["resumable_bytes"], kept);
    EXPECT_TRUE(setup.installer.status()["download"]["error"].is_null());
    EXPECT_EQ(names_in(setup.installer.target_dir()), std::set<std::string>{"model.gguf.part"});

    server.update([](RangeServerOptions& options) { options.bytes_per_second = 0; });
    setup.installer.start();
    ASSERT_EQ(setup.wait_until_finished(), "done");
    // The second GET resumes at the exact size of the kept partial file.
    EXPECT_EQ(get_ranges(server),
              (std::vector<std::string>{"none", "bytes=" + std::to_string(kept) + "-"}));
    EXPECT_EQ(content_of(setup.installer.target_dir() / "model.gguf"), model_bytes());
}

TEST(ModelInstall, ASecondStartWhileDownloadingStartsNothing) {
    TempDir dir;
    // At 4,000,000 bytes per second the transfer takes about 0.75 s, so the second `start` arrives
    // while the first download is still running.
    RangeServer server({.content = model_bytes(), .bytes_per_second = 4'000'000});
    InstallSetup setup(dir.path(), server.file_url());
    setup.installer.start();
    const json::Json second = setup.installer.start();
    const std::set<std::string> running{"starting", "downloading"};
    // A second `start` returns the running download's state and launches nothing.
    EXPECT_TRUE(running.contains(second["state"].get<std::string>())) << second.dump();
    ASSERT_EQ(setup.wait_until_finished(), "done");
    // The two requests are one HEAD and one GET, so no second download happened.
    EXPECT_EQ(server.requests().size(), 2u) << "one HEAD and one GET";
}

TEST(ModelInstall, NoModelFileAppearsBeforeItsDigestMatched) {
    for (const DigestMode digest : {DigestMode::wrong, DigestMode::right}) {
        TempDir dir;
        RangeServer server(
            {.content = model_bytes(), .bytes_per_second = 6'000'000, .digest = digest});
        InstallSetup setup(dir.path(), server.file_url());
        std::atomic<bool> finished{false};
        std::vector<std::string> early;  // *.gguf files seen that were not the verified model
        // The watcher scans the folder while the download runs. Any `.gguf` whose bytes are not
        // the full model counts as having appeared too early.
        std::thread watcher([&] {
            while (!finished) {
                std::error_code error;
                for (const auto& entry :
                     fs::directory_iterator(setup.installer.target_dir(), error)) {
                    if (entry.path().extension() != ".gguf") continue;
                    if (content_of(entry.path()) != model_bytes())
                        early.push_back(entry.path().filename());
                }
            }
        });
        setup.installer.start();
        const std::string outcome = setup.wait_until_finished();
        finished = true;
        watcher.join();
        EXPECT_EQ(outcome, digest == DigestMode::right ? "done" : "error");
        // The streamed message is only evaluated when the check fails, so `early.front()` is not
        // called on an empty vector.
        EXPECT_TRUE(early.empty()) << early.front();
        EXPECT_EQ(config::hermes_gguf(setup.config).has_value(), digest == DigestMode::right);
    }
}

TEST(ModelInstall, RemoveDeletesDownloadsButNeverAShippedModel) {
    TempDir dir;
    RangeServer server({.content = model_bytes()});
    InstallSetup setup(dir.path(), server.file_url());
    // This model sits in the shipped `hermes_dir`, not in the download folder from `target_dir()`.
    const fs::path shipped = setup.config.paths.hermes_dir / "bundled.gguf";
    fs::create_directories(shipped.parent_path());
    write_file_atomic(shipped, "shipped model");

    // With only a shipped model present, nothing is removed and the note explains why it is still
    // installed.
    const json::Json only_shipped = setup.installer.remove();
    EXPECT_EQ(only_shipped["freed_bytes"], 0);
    EXPECT_EQ(only_shipped["removed"], json::Json::array());
    EXPECT_EQ(only_shipped["still_installed"], true);
    EXPECT_EQ(
        only_shipped["note"],
        "a model bundled with the app remains — it is part of the installation, not a download");
    EXPECT_EQ(setup.installer.status()["removable"], false);

    const fs::path target = setup.installer.target_dir();
    fs::create_directories(target);
    // The sizes are 5, 3 and 2 bytes, so removing the three model files frees 10 bytes.
    // `notes.txt` matches none of them and stays.
    write_file_atomic(target / "a.gguf", "12345");
    write_file_atomic(target / "b.gguf.part", "123");
    write_file_atomic(target / "b.gguf.corrupt", "12");
    write_file_atomic(target / "notes.txt", "kept");
    // A downloaded model is reported in preference to the shipped one.
    EXPECT_EQ(setup.installer.status()["path"], (target / "a.gguf").string()) << "a download wins";

    const json::Json removal = setup.installer.remove();
    EXPECT_EQ(removal["freed_bytes"], 10);
    std::set<std::string> removed(removal["removed"].begin(), removal["removed"].end());
    EXPECT_EQ(removed, (std::set<std::string>{"a.gguf", "b.gguf.part", "b.gguf.corrupt"}));
    EXPECT_EQ(names_in(target), std::set<std::string>{"notes.txt"});
    EXPECT_EQ(content_of(shipped), "shipped model");
    // Once the downloads are gone, the config falls back to the shipped model.
    EXPECT_EQ(config::hermes_gguf(setup.config), shipped);

    fs::remove(shipped);
    // With no model left, `still_installed` is false and the note is empty.
    const json::Json nothing_left = setup.installer.remove();
    EXPECT_EQ(nothing_left["still_installed"], false);
    EXPECT_EQ(nothing_left["note"], "");
}

TEST(ModelInstall, RemoveDuringADownloadStopsItFirst) {
    TempDir dir;
    // The throttled transfer is still running when `remove` is called.
    RangeServer server({.content = model_bytes(), .bytes_per_second = 1'000'000});
    InstallSetup setup(dir.path(), server.file_url());
    setup.installer.start();
    ASSERT_TRUE(wait_for_partial_bytes(setup.installer.target_dir() / "model.gguf.part"));

    // `remove` stops the download before deleting it, so the `.part` file is listed and its bytes
    // are counted.
    const json::Json removal = setup.installer.remove();
    EXPECT_GT(removal["freed_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(removal["removed"], json::Json::array({"model.gguf.part"}));
    EXPECT_TRUE(names_in(setup.installer.target_dir()).empty())
        << "nothing written after the removal";
    // The download state is reset to "idle" with zero bytes, not left as "cancelled".
    EXPECT_EQ(setup.state(), "idle");
    EXPECT_EQ(setup.installer.status()["download"]["downloaded"], 0);
}

TEST(ModelInstall, TheRangeServerProgramServesTheSameWay) {
    // The standalone server serves 2,000,000 patterned bytes at `/tiny.gguf` and cuts replies
    // after 500,000 bytes.
    testing::ChildProcess program({RANGE_SERVER_BINARY, "--size", "2000000", "--path", "/tiny.gguf",
                                   "--cut-after", "500000"});
    // The program prints its URL as its first line. Ten seconds bounds the wait for it.
    const auto url = program.read_line(10s);
    ASSERT_TRUE(url.has_value()) << program.error_output();
    EXPECT_TRUE(url->starts_with("http://127.0.0.1:")) << *url;
    TempDir dir;
    // The name comes from the served URL, so the download lands as `tiny.gguf`. The cut replies
    // are resumed until the bytes match.
    const fs::path model = download_file(*url, dir.path() / model_file_name(*url), quick());
    EXPECT_EQ(model.filename(), "tiny.gguf");
    EXPECT_EQ(content_of(model), testing::patterned_bytes(2'000'000));
}

}  // namespace
}  // namespace calvadi::agent
