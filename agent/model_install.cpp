/*
 * Runs the model download on one background thread and keeps a State that the routes read as JSON
 * snapshots. start launches run on thread_. run hands download_file a callback that merges each
 * progress report into state_ and a cancel test that reads cancel_, and clears running_ however
 * the download ended. control_mutex_ orders start, remove and the destructor around thread_, while
 * state_mutex_ guards state_ and running_ for readers on other threads. remove stops and joins the
 * thread before deleting anything.
 */
#include "agent/model_install.h"

#include <pthread.h>

#include <vector>

#include "agent/hardware.h"
#include "agent/model_runtime.h"
#include "base/files.h"
#include "base/log.h"

namespace calvadi::agent {
namespace fs = std::filesystem;

namespace {

constexpr const char* FALLBACK_FILE_NAME = "hermes.gguf";
constexpr const char* BUNDLED_NOTE =
    "a model bundled with the app remains — it is part of the installation, not a download";

// Characters that would let a server's URL reach outside the target folder or mean something
// to a file system: separators, a drive or stream colon, control characters.
bool is_plain_name(std::string_view name) {
    // A leading dot rules out ".", ".." and hidden names, so the segment cannot climb out of the
    // target folder.
    if (name.empty() || name.front() == '.') return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // The cast to unsigned char makes UTF-8 bytes (0x80 and up) compare above 0x20, so
        // non-ASCII names pass; only ASCII control characters and DEL are rejected.
        if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

bool is_download_leftover(const std::string& name) {
    // "m.gguf.part" does not end with ".gguf", so each suffix is listed: the final file, its
    // ".part" and its ".corrupt" ("m.gguf.corrupt"). Any such file in the folder matches, not only
    // the one the current URL names.
    return name.ends_with(".gguf") || name.ends_with(".gguf.part") || name.ends_with(".corrupt");
}

std::uint64_t size_or_zero(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    // A missing or unreadable file counts as 0 bytes instead of throwing, so status and remove can
    // still report.
    return error ? 0 : size;
}

}  // namespace

std::string model_file_name(const std::string& url) {
    std::string_view rest = url;
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        const auto path = rest.find('/');
        // With a scheme, the host is dropped; a URL with no path after the host leaves nothing,
        // which later becomes the fallback name.
        rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
    }
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole rest is the segment.
    // "/org/repo/resolve/main/m.gguf" gives "m.gguf"; an empty rest gives an empty segment, which
    // is_plain_name rejects.
    const std::string_view segment = rest.substr(rest.rfind('/') + 1);
    if (!is_plain_name(segment) || !segment.ends_with(".gguf")) return FALLBACK_FILE_NAME;
    return std::string(segment);
}

// url_ and target_ read config_, which works because config_ is declared before them in the class
// and so is built first.
ModelInstaller::ModelInstaller(config::Config config, InstallOptions options)
    : config_(std::move(config)),
      url_(config_.llm.hermes_url),
      target_(config_.paths.user_data / "hermes"),
      options_(options) {}

ModelInstaller::~ModelInstaller() {
    // Setting cancel_ before waiting for control_mutex_ lets a running download stop at its next
    // check, so the join does not wait out the whole transfer.
    cancel_ = true;
    std::lock_guard control(control_mutex_);
    if (thread_.joinable()) thread_.join();
}

json::Json ModelInstaller::snapshot() const {
    std::lock_guard lock(state_mutex_);
    // "error" is always present, null unless set; "attempt" and "verified" appear only once some
    // report carried them.
    json::Json out = {
        {"state", state_.state}, {"downloaded", state_.downloaded},
        {"total", state_.total}, {"rate_bps", state_.rate_bps},
        {"error", nullptr},
    };
    if (state_.error) out["error"] = *state_.error;
    if (state_.attempt) out["attempt"] = *state_.attempt;
    if (state_.verified) out["verified"] = *state_.verified;
    return out;
}

void ModelInstaller::set_state(State state) {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
}

void ModelInstaller::merge(const DownloadProgress& progress) {
    std::lock_guard lock(state_mutex_);
    // The state name is always replaced, other fields only when the report carries them, so a
    // "verifying" report keeps the last byte counts and an error stays until cleared.
    state_.state = progress.state;
    if (progress.downloaded) state_.downloaded = *progress.downloaded;
    if (progress.total) state_.total = *progress.total;
    if (progress.rate_bps) state_.rate_bps = *progress.rate_bps;
    if (progress.attempt) state_.attempt = *progress.attempt;
    if (progress.error) state_.error = *progress.error;
    if (progress.verified) state_.verified = *progress.verified;
}

json::Json ModelInstaller::status() const {
    const auto model = config::hermes_gguf(config_);
    const std::uint64_t bytes = model ? size_or_zero(*model) : 0;
    // removable is true only for a model inside target_, so a model elsewhere is reported but not
    // offered for removal; resumable_bytes is the size of the .part file the current URL would
    // resume from.
    return {
        {"installed", model.has_value()},
        {"path", model ? json::Json(model->string()) : json::Json(nullptr)},
        {"bytes", bytes},
        {"removable", model && is_within(target_, *model)},
        {"resumable_bytes", size_or_zero(partial_file(target_ / model_file_name(url_)))},
        {"url", url_},
        {"download", snapshot()},
        {"runtime_ok", model_worker_executable().has_value()},
        {"readiness", agent_readiness(config_.paths.user_data).to_json()},
    };
}

json::Json ModelInstaller::start(std::function<void(const fs::path&)> on_done) {
    std::lock_guard control(control_mutex_);
    if (running()) return snapshot();
    // Assigning to a std::thread that is still joinable calls std::terminate, so the finished
    // thread is joined first.
    if (thread_.joinable()) thread_.join();  // the thread of a finished download
    // Cleared so that a cancel meant for the previous download does not stop this one at once.
    cancel_ = false;
    {
        // The state reset drops the previous run's error and counts, and running_ is true before
        // the thread exists, so pollers never see a gap.
        std::lock_guard lock(state_mutex_);
        state_ = State{.state = "starting"};
        running_ = true;
    }
    const fs::path dest = target_ / model_file_name(url_);
    // The lambda captures this, so the installer must outlive the thread; the destructor's join
    // keeps that.
    thread_ = std::thread([this, dest, done = std::move(on_done)] { run(dest, done); });
    return snapshot();
}

json::Json ModelInstaller::cancel() {
    // No lock and no join: the download notices the flag at its next check, so the returned
    // snapshot may still show it running.
    cancel_ = true;
    return snapshot();
}

void ModelInstaller::run(const fs::path& dest,
                         const std::function<void(const fs::path&)>& on_done) {
    // Linux thread names hold at most 15 characters; "hermes-install" has 14.
    pthread_setname_np(pthread_self(), "hermes-install");
    DownloadOptions download{
        .on_progress = [this](const DownloadProgress& progress) { merge(progress); },
        .should_cancel = [this] { return cancel_.load(); },
        .retries = options_.retries,
        .retry_wait_unit = options_.retry_wait_unit,
    };
    try {
        const fs::path model = download_file(url_, dest, download);
        // merge never clears a field, so an error carried by an earlier "retrying" report would
        // survive a successful retry; it is reset explicitly.
        merge({.state = "done"});
        {
            std::lock_guard lock(state_mutex_);
            state_.error.reset();
        }
        log_info("assistant installed: " + model.string() + " (" + human_size(size_or_zero(model)) +
                 ")");
        if (on_done) on_done(model);
    } catch (const Cancelled&) {
        // As on success, a retry error is dropped so that a cancel does not show as a failure.
        merge({.state = "cancelled"});
        std::lock_guard lock(state_mutex_);
        state_.error.reset();
        log_info("assistant download cancelled; partial file kept for resume");
    } catch (const std::exception& failure) {
        // Any other failure, a digest mismatch included, keeps its message in state_.error for the
        // routes.
        merge({.state = "error", .error = failure.what()});
        log_warning(std::string("assistant download failed: ") + failure.what());
    }
    std::lock_guard lock(state_mutex_);
    // Cleared last, after on_done, so start cannot launch a new download while the callback still
    // runs; the thread stays joinable until start, remove or the destructor joins it.
    running_ = false;
}

json::Json ModelInstaller::remove() {
    std::lock_guard control(control_mutex_);
    cancel_ = true;
    // Joining before deleting means no thread writes the .part file while it is removed.
    if (thread_.joinable()) thread_.join();

    std::uint64_t freed = 0;
    std::vector<std::string> removed;
    std::error_code error;
    // With an error_code, a missing target folder gives an end iterator, so nothing is removed and
    // freed stays 0.
    for (const auto& entry : fs::directory_iterator(target_, error)) {
        const std::string name = entry.path().filename().string();
        if (!is_download_leftover(name)) continue;
        // A leftover that is not a regular file is still removed but adds nothing to freed_bytes.
        const std::uint64_t size = entry.is_regular_file(error) ? size_or_zero(entry.path()) : 0;
        std::error_code failed;
        fs::remove(entry.path(), failed);
        // A file that cannot be deleted is logged and left out of removed and freed_bytes, and the
        // loop goes on.
        if (failed) {
            log_warning("could not remove " + entry.path().string() + ": " + failed.message());
            continue;
        }
        freed += size;
        removed.push_back(name);
    }
    // The snapshot returns to "idle" with no counts or error.
    set_state(State{});
    // Checked after deleting: if the config still resolves a model, the note explains why it
    // remains.
    const bool still_installed = config::hermes_gguf(config_).has_value();
    return {
        {"freed_bytes", freed},
        {"removed", removed},
        {"still_installed", still_installed},
        {"note", still_installed ? BUNDLED_NOTE : ""},
    };
}

bool ModelInstaller::running() const {
    std::lock_guard lock(state_mutex_);
    return running_;
}

}  // namespace calvadi::agent
