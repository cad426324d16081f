// What moves through the research worker pool's queues: job envelopes, their results and dead
// letters. Tasks and results are held by pointer or moved, never encoded, so handing a job to a
// worker costs a queue push and nothing more.
//
//   Envelope env{.task_type = "search", .payload = task, .correlation_id = run_id, .message_id = 1};
//   if (env.expired(now_ms())) ...
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace calvadi::research {

// Milliseconds on a monotonic clock: for times to live and latencies, never for wall time.
double now_ms();

struct Envelope {
    std::string task_type;  // "search", "hospital"
    // Shared so that a retry hands the same task to its handler again without copying it.
    std::shared_ptr<const std::any> payload;
    std::string correlation_id;
    std::int64_t message_id = 0;  // 1-based position in the batch; a retry keeps it
    std::string actor_role = "agent";  // "dlq" on dead letters
    int priority = 5;    // carried along; the queues are first-in first-out
    double ttl_ms = 0;   // 0: no time to live
    int attempt = 0;     // 0 for the first try, n for the n-th retry
    double enqueue_ms = now_ms();
    std::string schema_version = "1";

    bool expired(double at_ms) const { return ttl_ms != 0 && at_ms - enqueue_ms > ttl_ms; }
};

// A handler runs one task. It may throw anything; the pool turns a throw into a failed attempt.
// `cancel` turns true once the task's batch has given up on it: pass it to every transfer
// (`PooledClient::get(url, &cancel)`) so no query leaves for an answer nobody will read.
using Handler = std::function<std::any(const std::any& payload, const std::atomic<bool>& cancel)>;

// Shared by a batch and every job it published. A worker publishes a result only while the
// batch is open, under `mutex`, so a closed batch's result topic is never created again.
struct BatchControl {
    std::mutex mutex;
    bool closed = false;  // guarded by `mutex`
    std::atomic<bool> cancel{false};
};

// A job on the shared work topic. An empty handler tells the worker that takes it to exit.
struct Job {
    Handler handler;
    Envelope envelope;
    std::string result_topic;
    std::shared_ptr<BatchControl> control;
};

// What a worker sends back for one attempt.
struct JobResult {
    Envelope envelope;  // the job's envelope
    bool ok = false;
    std::any value;     // the handler's return value when `ok`
    std::string error;  // the failure's message; empty when none was given
    bool expired = false;  // the attempt was not run: its time to live had passed
};

// A job that failed for good. `envelope.actor_role` is "dlq"; the task is `envelope.payload`.
struct DeadLetter {
    Envelope envelope;
    std::string reason;  // the last failure's message, "ttl_expired" or "failed"
};

}  // namespace calvadi::research
