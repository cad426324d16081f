// The script a scripted model worker follows, read from its "model" file (JSON Lines).
//
// A line with "match" is a rule for generation requests; the first rule whose "match" occurs in
// the prompt applies (an empty "match" applies to every prompt). Any other line sets options.
//
//   {"log": "/tmp/x/requests.log", "start": "ready"}
//   {"match": "slow", "delay_ms": 300, "reply": "done by {pid}"}
//   {"match": "boom", "action": "abort"}
//   {"match": "", "reply": "{prompt}"}
//
// Start modes: "ready" (default), "slow_ready" (waits "delay_ms" first), "load_error" (replies
// "error"), "no_ready" (authenticates, then says nothing), "wrong_key", "oversize_frame" and
// "garbage_frame" (sent in place of "ready"), "stranger_first" (a connection without the key is
// made before the real one). "ignore_sigterm": true makes the worker survive SIGTERM.
//
// Rule actions: "reply" (default; "{pid}" and "{prompt}" in "reply" are filled in), "error"
// (an error reply with "error"), "hang", "abort" (std::abort), "exit" (exits with status 3),
// "orphan" (exits while a child process keeps the connection open). "delay_ms" comes first.
//
// The log gets one JSON line per event with the worker's pid and CLOCK_MONOTONIC time in
// nanoseconds: "begin" (process start), "load", and "start"/"end" around each request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace calvadi::testing {

struct ScriptRule {
    std::string match;
    std::string action = "reply";
    std::string reply;
    std::string error;
    int delay_ms = 0;
};

struct WorkerScript {
    std::filesystem::path log;  // empty: no request log
    std::string start = "ready";
    std::string error;  // the load error for "load_error"
    int delay_ms = 0;   // before "ready" for "slow_ready"
    bool ignore_sigterm = false;
    std::vector<ScriptRule> rules;
};

// The script, or the reason the file is not one.
struct ScriptLoad {
    std::optional<WorkerScript> script;
    std::string error;
};
ScriptLoad load_worker_script(const std::filesystem::path& path);

}  // namespace calvadi::testing
