// The model file's download: resumable over HTTP byte ranges, checked against the SHA-256 that
// the model hub publishes, and moved into place only when the digest matches, so a broken or
// tampered transfer is never the installed model.
//
// The bytes go to "<dest>.part", which survives cancels, failures and restarts and is resumed
// with a Range request. A digest mismatch sets the copy aside as "<dest>.corrupt".
//
//   auto path = download_file(url, folder / "model.gguf",
//                             {.on_progress = show, .should_cancel = [&] { return stop; }});
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace calvadi::agent {

inline constexpr const char* FETCH_USER_AGENT = "calvadi-fetch";
inline constexpr int DOWNLOAD_RETRIES = 5;
inline constexpr std::size_t DIGEST_CHUNK_BYTES = std::size_t{8} << 20;

// Raised when the caller asked the download (or its verification) to stop.
class Cancelled : public std::runtime_error {
  public:
    Cancelled() : std::runtime_error("cancelled") {}
};

// A progress report; fields not set are not part of that report.
struct DownloadProgress {
    std::string state{};  // "downloading", "retrying", "verifying" or "done"
    std::optional<std::uint64_t> downloaded{};
    std::optional<std::uint64_t> total{};
    std::optional<double> rate_bps{};
    std::optional<int> attempt{};
    std::optional<std::string> error{};
    // With "done": whether the file's digest was checked (false: none was published).
    std::optional<bool> verified{};
};

struct DownloadOptions {
    // 64 hex characters; without it the digest the server publishes is used.
    std::optional<std::string> expected_sha{};
    // Called at most every half second while bytes arrive, and at each change of state. A
    // callback that throws is ignored.
    std::function<void(const DownloadProgress&)> on_progress{};
    // Tested between chunks, while waiting for data and between attempts.
    std::function<bool()> should_cancel{};
    int retries = DOWNLOAD_RETRIES;
    // The wait after failed attempt n is min(2n, 10) of these.
    std::chrono::milliseconds retry_wait_unit{1000};
    // An attempt that receives nothing for this long fails (and is retried).
    std::chrono::seconds read_timeout{60};
};

// "4.37 GB" from a gigabyte up, "512 MB" below: decimal units, as disks are sold.
std::string human_size(std::uint64_t bytes);

// The partial file that a download into `dest` writes and resumes.
std::filesystem::path partial_file(const std::filesystem::path& dest);

// The SHA-256 the server publishes for `url` in its X-Linked-Etag or ETag header (on any
// response of the redirect chain), lower-cased; nothing when there is none or the request fails.
std::optional<std::string> published_sha(const std::string& url);

// The file's SHA-256 as lower-case hex, read in 8 MiB chunks with `should_cancel` tested before
// each; nothing when cancelled. Throws std::system_error when the file cannot be read.
std::optional<std::string> sha256_file(const std::filesystem::path& path,
                                       const std::function<bool()>& should_cancel = {});

// Downloads `url` to `dest` as described above and returns `dest`. Throws Cancelled when asked
// to stop, and std::runtime_error with a message for the user when every attempt failed or the
// digest did not match.
std::filesystem::path download_file(const std::string& url, const std::filesystem::path& dest,
                                    const DownloadOptions& options = {});

}  // namespace calvadi::agent
