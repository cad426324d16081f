// The agent trace: each event of an agent turn (plan, raw model output, tool calls, review,
// verdicts) as one JSON line in a local file that a monitor window can follow. Off by default;
// nothing leaves the device, and tracing never disturbs a turn: every failure is swallowed.
//
//   get_tracer().emit("tool_call", {{"part", 0}, {"name", "treatment_lookup"}, {"args", args}});
//   // {"t": 1718000000.25, "seq": 7, "kind": "tool_call", "part": 0, "name": ...}
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/json_writer.h"
#include "config/config.h"
#include "config/environment.h"

namespace calvadi::agent {

// A trace file left larger than this by an earlier run is emptied when the tracer is created.
inline constexpr std::uintmax_t TRACE_MAX_BYTES = 5000000;
// Longer `text` fields are cut to this many characters plus "…" (model output can be long).
inline constexpr std::size_t TRACE_TEXT_MAX_CHARS = 4000;

class Tracer {
  public:
    // Enabled only with both a path and `enabled`. Creates the file's folder and empties an
    // oversized file; when either fails the tracer is disabled.
    Tracer(std::filesystem::path path, bool enabled);
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    bool enabled() const { return enabled_.load(std::memory_order_acquire); }
    const std::filesystem::path& path() const { return path_; }

    // Turns tracing on after construction (the launcher does this when it opens the monitor,
    // while the agent already holds this tracer): the same folder and size steps as an enabled
    // construction. False, and still off, without a path or when those steps fail.
    bool switch_on();

    // Appends {"t", "seq", "kind", then `fields` in their order}. `fields` is a JSON object,
    // usually written as an initializer list. Never throws.
    void emit(std::string_view kind, const json::Json& fields = json::Json::object()) noexcept;

  private:
    void append_line(const std::string& line) const;

    std::filesystem::path path_;
    // Read without the lock, so emitting while off costs one load; set only under mutex_.
    std::atomic<bool> enabled_ = false;
    std::mutex mutex_;  // guards seq_ and switching on, keeps appended lines whole and in order
    std::int64_t seq_ = 0;
};

// The tracer the settings ask for (CALVADI_AGENT_TRACE, CALVADI_AGENT_TRACE_PATH); a disabled
// one when the settings cannot be read.
Tracer tracer_from_settings(const config::Environment& env, const config::Location& location);

// The process-wide tracer, built from the process environment on first use.
Tracer& get_tracer();

}  // namespace calvadi::agent
