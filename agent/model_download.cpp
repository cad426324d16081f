/*
 * Downloads a file into "<dest>.part", resumes it with HTTP Range requests across retries, then
 * checks its SHA-256 and renames it into place. download_file picks the expected digest: the
 * caller's, or else one published in the response headers of a HEAD request. fetch_into runs
 * Attempts, with growing pauses, until one completes or the retries run out. Each Attempt records
 * every response head of the redirect chain and judges only the final one to append, restart or
 * stop. A digest found in the download's own headers is used when none was known. Progress goes to
 * an optional callback, and a cancel request at any stage throws Cancelled and keeps the partial
 * file.
 */
#include "agent/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"

namespace calvadi::agent {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Progress is reported for the first chunk and then at most once per interval, however small the
// chunks are.
constexpr auto PROGRESS_INTERVAL = 500ms;
// Used as both the connect and the total time limit of the HEAD request for the digest.
constexpr auto DIGEST_REQUEST_TIMEOUT = 30s;
constexpr auto CONNECT_TIMEOUT = 60s;

bool is_sha256_hex(std::string_view text) {
    // Exactly 64 hex digits in either case. digest_of lower-cases them, and download_file
    // lower-cases a caller's digest before the check.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// A digest header's value without its quotes, lower-cased, when it is a SHA-256.
std::optional<std::string> digest_of(std::string value) {
    while (!value.empty() && value.front() == '"') value.erase(0, 1);
    while (!value.empty() && value.back() == '"') value.pop_back();
    // Any number of surrounding quotes is stripped. Any other decoration, such as a weak-validator
    // prefix, fails the check and gives nothing.
    if (!is_sha256_hex(value)) return std::nullopt;
    return to_lower(value);
}

// The hub names its SHA-256 in X-Linked-Etag, often on the redirect to the storage that sends
// the bytes, whose own ETag is something else; a plain ETag is the fallback.
std::optional<std::string> digest_in(const std::vector<http::ResponseHead>& chain) {
    // The header name is the outer loop, so an X-Linked-Etag anywhere in the chain wins over an
    // ETag that appears earlier. For example, in a chain of a redirect with X-Linked-Etag and a
    // final 200 with ETag, the redirect's value is used.
    for (const char* name : {"X-Linked-Etag", "ETag"}) {
        for (const http::ResponseHead& head : chain) {
            if (const auto value = head.header(name)) {
                if (auto digest = digest_of(*value)) return digest;
            }
        }
    }
    return std::nullopt;
}

void report(const DownloadOptions& options, const DownloadProgress& progress) {
    if (!options.on_progress) return;
    try {
        // on_progress runs on the downloading thread, inside the transfer's body callback.
        options.on_progress(progress);
    } catch (...) {
        // A broken progress display must not break the download.
    }
}

bool cancel_requested(const DownloadOptions& options) {
    return options.should_cancel && options.should_cancel();
}

std::uint64_t size_of(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // A missing partial file counts as 0 bytes, which means a fresh download.
    return error ? 0 : size;
}

// The first byte of "Content-Range: bytes 100-199/200".
std::optional<std::uint64_t> range_start(const http::ResponseHead& head) {
    const auto value = head.header("Content-Range");
    if (!value || !value->starts_with("bytes ")) return std::nullopt;
    const std::string_view spec = std::string_view(*value).substr(6);
    // For "bytes 100-199/200", spec is "100-199/200", and the text before the first '-' gives 100.
    const auto number = parse_whole_number(spec.substr(0, spec.find('-')));
    if (!number || *number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*number);
}

// The whole size in "Content-Range: bytes */200" (or "bytes 0-9/200").
std::optional<std::uint64_t> range_total(const http::ResponseHead& head) {
    const auto value = head.header("Content-Range");
    if (!value) return std::nullopt;
    const auto slash = value->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const auto number = parse_whole_number(trim(std::string_view(*value).substr(slash + 1)));
    if (!number || *number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*number);
}

std::uint64_t content_length(const http::ResponseHead& head) {
    const auto value = head.header("Content-Length");
    if (!value) return 0;
    const auto number = parse_whole_number(trim(*value));
    // Absent, unparsable and zero lengths all give 0. The progress total then equals only the
    // bytes already on disk.
    return number && *number > 0 ? static_cast<std::uint64_t>(*number) : 0;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // Short writes continue from where they stopped, and an interrupted write is retried; any
        // other error is thrown for take to report.
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw std::system_error(errno, std::generic_category(), "write");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// complete and range_past_end both end fetch_into successfully; only failed leads to another
// attempt.
enum class Outcome { complete, range_past_end, failed };

// One GET of the file, appended to the partial file or replacing it. The decision between the
// two waits for the final response head: only a 206 that starts where the partial file ends
// may be appended.
class Attempt {
  public:
    Attempt(const fs::path& part, const DownloadOptions& options)
        : part_(part), options_(options), have_(size_of(part)) {}

    Outcome run(const std::string& url, std::optional<std::string>& chain_digest) {
        http::Request request{.url = url, .user_agent = FETCH_USER_AGENT};
        request.connect_timeout = CONNECT_TIMEOUT;
        request.stall_timeout = options_.read_timeout;
        // have_ is the partial file's size when the Attempt was built, so each retry resumes from
        // whatever is on disk.
        if (have_ > 0) request.range_from = have_;
        request.on_head = [this](const http::ResponseHead& head) { heads_.push_back(head); };
        request.on_body = [this](std::string_view chunk) { return take(chunk); };
        request.should_cancel = options_.should_cancel;

        const http::Response response = http::perform(request);
        // Only the first attempt whose chain carries a digest sets it. Later attempts leave it
        // unchanged.
        if (!chain_digest) chain_digest = digest_in(heads_);
        // stop() also ends the transfer, so a cancelled response is the user's cancel only when
        // stop() did not cause it. take's own cancel check returns false without stop() and is
        // therefore thrown as Cancelled.
        if (response.cancelled && !stopped_itself_) throw Cancelled();
        // A successful reply whose body never produced a chunk has not been judged yet. begin runs
        // now, so, for example, an empty file still creates or truncates the partial file.
        if (!decided_ && !heads_.empty() && response.ok()) begin();  // a reply without a body
        // An outcome set by stop() takes priority over the transfer's own result.
        if (outcome_) return *outcome_;
        if (!response.ok()) return fail(response.error);
        if (!decided_) return fail("no response");
        return Outcome::complete;
    }

    const std::string& error() const { return error_; }

  private:
    bool take(std::string_view chunk) {
        if (cancel_requested(options_)) return false;
        // The first chunk triggers the decision, after all redirects, when heads_.back() is the
        // final response.
        if (!decided_ && !begin()) return false;
        try {
            write_all(file_->get(), chunk);
        } catch (const std::system_error& failure) {
            stop(Outcome::failed, std::string("could not write the download: ") + failure.what());
            return false;
        }
        // have_ counts the bytes on disk for the progress figure, and received_ counts only this
        // attempt's bytes for the rate. For example, 5 MB received in 2 s gives 2.5e6 B/s. The 0.1
        // s floor keeps an early report from dividing by nearly zero.
        have_ += chunk.size();
        received_ += chunk.size();
        const auto now = Clock::now();
        if (!last_report_ || now - *last_report_ >= PROGRESS_INTERVAL) {
            last_report_ = now;
            const double seconds = std::chrono::duration<double>(now - started_).count();
            report(options_, {.state = "downloading",
                              .downloaded = have_,
                              .total = total_,
                              .rate_bps = static_cast<double>(received_) / std::max(seconds, 0.1)});
        }
        return true;
    }

    // Judges the final response head and opens the partial file; false stops the transfer.
    bool begin() {
        decided_ = true;
        // The rate clock starts here, so connection and redirect time are not counted.
        started_ = Clock::now();
        const http::ResponseHead& head = heads_.back();
        if (head.status == 416 && have_ > 0) return past_end(head);
        if (head.status < 200 || head.status > 299) {
            return stop(Outcome::failed, "HTTP " + std::to_string(head.status));
        }
        if (have_ > 0 && head.status != 206) {
            // Appending a whole file to a partial one would give a plausible size and wrong bytes.
            log_warning("server ignored Range; restarting the download");
            // open_part below then opens with O_TRUNC because have_ is 0. The whole file replaces
            // the partial one in this same attempt.
            have_ = 0;
        } else if (have_ > 0 && range_start(head) != have_) {
            have_ = 0;
            open_part();  // emptied: the next attempt starts over
            return stop(Outcome::failed, "server sent another range than the one asked for");
        }
        // For a 206, Content-Length is the remaining part. For example, 100 bytes on disk plus a
        // Content-Length of 100 gives a total of 200.
        total_ = content_length(head) + have_;
        return open_part();
    }

    bool open_part() {
        // O_APPEND when resuming, O_TRUNC otherwise. Each call replaces file_ with a newly opened
        // descriptor.
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (have_ > 0 ? O_APPEND : O_TRUNC);
        file_ = std::make_unique<UniqueFd>(::open(part_.c_str(), flags, 0644));
        if (!file_->valid()) {
            return stop(Outcome::failed, "could not open " + part_.string() + ": " +
                                             std::generic_category().message(errno));
        }
        return true;
    }

    // The partial file may already hold the whole file (a cancel during verification). That
    // holds when the server's size matches it; a larger partial file belongs to another file.
    bool past_end(const http::ResponseHead& head) {
        const auto total = range_total(head);
        // An absent total counts as a match, and the partial file is then taken as the whole file.
        if (total && *total != have_) {
            std::error_code ignored;
            fs::remove(part_, ignored);
            return stop(Outcome::failed, "the partial file is larger than the server's file");
        }
        return stop(Outcome::range_past_end, "");
    }

    // Returns false so that take or begin ends the transfer. stopped_itself_ lets run tell this
    // stop apart from a user's cancel.
    bool stop(Outcome outcome, std::string error) {
        outcome_ = outcome;
        error_ = std::move(error);
        stopped_itself_ = true;
        return false;
    }

    // Unlike stop(), this sets no outcome and no flag. It is used after the transfer has already
    // ended.
    Outcome fail(std::string error) {
        error_ = std::move(error);
        return Outcome::failed;
    }

    // References into fetch_into's arguments: an Attempt never outlives the call that built it.
    const fs::path& part_;
    const DownloadOptions& options_;
    std::uint64_t have_;
    std::uint64_t total_ = 0;
    std::uint64_t received_ = 0;
    std::vector<http::ResponseHead> heads_;
    bool decided_ = false;
    bool stopped_itself_ = false;
    std::optional<Outcome> outcome_;
    std::string error_;
    std::unique_ptr<UniqueFd> file_;
    Clock::time_point started_ = Clock::now();
    std::optional<Clock::time_point> last_report_;
};

// Sleeps in short slices so that a cancel does not wait out the whole pause.
void wait_between_attempts(const DownloadOptions& options, int attempt) {
    // The pause grows with the attempt number and stops growing after the fifth: attempt 1 waits 2
    // units, attempt 3 waits 6, and attempt 5 or later waits 10. Sleeps are at most 50 ms each, so
    // a cancel takes effect quickly.
    const auto until = Clock::now() + options.retry_wait_unit * std::min(2 * attempt, 10);
    while (Clock::now() < until) {
        if (cancel_requested(options)) throw Cancelled();
        std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
    }
}

// Fetches until the partial file holds the whole file, or throws.
void fetch_into(const std::string& url, const fs::path& part, const DownloadOptions& options,
                std::optional<std::string>& chain_digest) {
    // At least one attempt is made even when retries is zero or negative.
    const int retries = std::max(options.retries, 1);
    for (int attempt = 1;; ++attempt) {
        if (cancel_requested(options)) throw Cancelled();
        Attempt transfer(part, options);
        // Each attempt builds a new Attempt, which re-reads the partial file's size. Cancelled
        // thrown inside run passes straight out of this loop.
        if (transfer.run(url, chain_digest) != Outcome::failed) return;
        const std::string& reason = transfer.error();
        log_warning("download interrupted (" + reason + "), attempt " + std::to_string(attempt) +
                    "/" + std::to_string(retries));
        if (attempt == retries) {
            // The partial file is left in place so a later download_file resumes from it.
            throw std::runtime_error("gave up after " + std::to_string(retries) + " attempts; " +
                                     human_size(size_of(part)) +
                                     " kept — starting again will resume from there (" + reason +
                                     ")");
        }
        report(options, {.state = "retrying", .attempt = attempt, .error = reason});
        wait_between_attempts(options, attempt);
    }
}

void flush_to_disk(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // The bytes reach the disk before the file gets its final name.
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
        throw std::system_error(errno, std::generic_category(), "could not flush " + file.string());
    }
}

}  // namespace

std::string human_size(std::uint64_t bytes) {
    char text[32];
    // Decimal units are used. For example, 4,370,000,000 bytes is "4.37 GB", 512,000,000 is "512
    // MB", and anything under 500,000 shows as "0 MB".
    if (bytes >= 1'000'000'000) {
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
    } else {
        std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1e6);
    }
    return text;
}

fs::path partial_file(const fs::path& dest) {
    fs::path part = dest;
    // The suffix is added to the whole name, not used to replace the extension: "model.gguf"
    // becomes "model.gguf.part".
    part += ".part";
    return part;
}

std::optional<std::string> published_sha(const std::string& url) {
    http::Request request{.method = "HEAD", .url = url, .user_agent = FETCH_USER_AGENT};
    request.connect_timeout = DIGEST_REQUEST_TIMEOUT;
    request.timeout = DIGEST_REQUEST_TIMEOUT;
    const http::Response response = http::perform(request);
    // An unsuccessful response gives no digest rather than an error, so the download still goes
    // ahead.
    if (!response.ok()) return std::nullopt;
    return digest_in(response.chain);
}

std::optional<std::string> sha256_file(const fs::path& path,
                                       const std::function<bool()>& should_cancel) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw std::system_error(errno, std::generic_category(), path.string());
    Sha256 hash;
    std::vector<char> buffer(DIGEST_CHUNK_BYTES);
    while (true) {
        // Cancel is checked before each chunk; nullopt means cancelled, and it is never the result
        // for a file that was read completely.
        if (should_cancel && should_cancel()) return std::nullopt;
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw std::system_error(errno, std::generic_category(), path.string());
        if (count == 0) break;
        hash.update({buffer.data(), static_cast<std::size_t>(count)});
    }
    return hash.hex();
}

fs::path download_file(const std::string& url, const fs::path& dest,
                       const DownloadOptions& options) {
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
    const fs::path part = partial_file(dest);
    std::optional<std::string> want;
    // A digest from the caller is never replaced; the HEAD request is made only when the caller
    // gave none.
    if (options.expected_sha) {
        want = to_lower(*options.expected_sha);
        if (!is_sha256_hex(*want)) {
            throw std::invalid_argument("an expected SHA-256 is 64 hexadecimal characters");
        }
    } else {
        want = published_sha(url);
    }
    log_info("model download " + url + " -> " + dest.string() + " (expect sha256 " +
             want.value_or("unpublished") + ")");

    std::optional<std::string> chain_digest;
    fetch_into(url, part, options, chain_digest);
    // The digest from the download's own headers fills in only when neither the caller nor the
    // HEAD request gave one.
    if (!want && chain_digest) {
        want = chain_digest;
        log_info("sha256 " + *want + " taken from the download's own response headers");
    }

    const std::uint64_t size = size_of(part);
    if (want) {
        // Downloaded and total both equal the file size here, so the progress shows the transfer
        // as complete while the hash runs.
        report(options, {.state = "verifying", .downloaded = size, .total = size});
        const auto got = sha256_file(part, options.should_cancel);
        if (!got) throw Cancelled();
        if (*got != *want) {
            fs::path corrupt = dest;
            corrupt += ".corrupt";
            // The bad copy is moved aside under dest plus ".corrupt", so the next download starts
            // from an empty partial file instead of resuming the bad bytes.
            fs::rename(part, corrupt);
            throw std::runtime_error("checksum mismatch — expected " + *want + ", got " + *got +
                                     ". The download was NOT installed; the bad copy is at " +
                                     corrupt.filename().string() + ".");
        }
    } else {
        // Without a digest, the file is installed unverified, and the final report says so with
        // verified false.
        log_warning("no published digest for " + url + " — cannot verify this download");
    }
    flush_to_disk(part);
    fs::rename(part, dest);
    report(options,
           {.state = "done", .downloaded = size, .total = size, .verified = want.has_value()});
    return dest;
}

}  // namespace calvadi::agent
