#include "agent/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/utf8.h"
#include "config/location.h"

namespace calvadi::agent {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view ELLIPSIS = "\u2026";
// Reserved for the record's own keys: an event field of the same name is left out, so a caller
// can never forge the sequence.
constexpr std::string_view RESERVED_KEYS[] = {"t", "seq", "kind"};

bool is_reserved(std::string_view key) {
    for (std::string_view reserved : RESERVED_KEYS) {
        if (key == reserved) return true;
    }
    return false;
}

double wall_clock_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

// Creates the folder and empties a file left oversized by an earlier run; false when either
// cannot be done.
bool prepare_file(const fs::path& path) {
    std::error_code error;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), error);
        if (error) return false;
    }
    if (!fs::exists(path, error)) return !error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return false;
    if (size > TRACE_MAX_BYTES) {
        fs::resize_file(path, 0, error);
        if (error) return false;
    }
    return true;
}

Json record_fields(const Json& fields) {
    Json copy = fields;
    const auto text = copy.find("text");
    if (text != copy.end() && text->is_string()) {
        const std::string& value = text->get_ref<const std::string&>();
        const std::string_view head = utf8_first_chars(value, TRACE_TEXT_MAX_CHARS);
        if (head.size() < value.size()) *text = std::string(head) + std::string(ELLIPSIS);
    }
    return copy;
}

}  // namespace

Tracer::Tracer(fs::path path, bool enabled) : path_(std::move(path)) {
    if (enabled) switch_on();
}

bool Tracer::switch_on() {
    std::lock_guard lock(mutex_);
    if (enabled()) return true;
    if (path_.empty() || !prepare_file(path_)) return false;
    enabled_.store(true, std::memory_order_release);
    return true;
}

void Tracer::emit(std::string_view kind, const Json& fields) noexcept {
    if (!enabled()) return;
    try {
        const Json extra = fields.is_object() ? record_fields(fields) : Json::object();
        std::lock_guard lock(mutex_);
        Json record = {{"t", wall_clock_seconds()}, {"seq", ++seq_}, {"kind", kind}};
        for (const auto& [key, value] : extra.items()) {
            if (!is_reserved(key)) record[key] = value;
        }
        append_line(json::write_utf8(record) + '\n');
    } catch (const std::exception&) {
        // Tracing is an aid for developers; a failure here must not end the turn.
    }
}

// One open, one write and one close per line: another process following the file (the monitor)
// sees whole lines, and a file removed or replaced meanwhile is simply started again.
void Tracer::append_line(const std::string& line) const {
    // The trace holds the user's own health words: readable by the user alone.
    const UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

Tracer tracer_from_settings(const config::Environment& env, const config::Location& location) {
    try {
        const config::Config config = config::load_config(env, location);
        return Tracer(config.paths.agent_trace, config.agent.trace);
    } catch (const std::exception&) {
        return Tracer({}, false);
    }
}

Tracer& get_tracer() {
    static Tracer tracer =
        tracer_from_settings(config::Environment::from_process(), config::locate_application());
    return tracer;
}

}  // namespace calvadi::agent
