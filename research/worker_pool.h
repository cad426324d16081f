// A fixed pool of research worker threads ("research-worker-N") that run network-bound jobs from
// one shared queue, with a retry budget and back-off per job, a time to live, dead letters for
// jobs that fail for good, a deadline per batch, and an audit line for every attempt.
//
//   WorkerPool pool(broker, 6, audit);
//   BatchOutcome out = pool.run_batch("search", handler, std::move(tasks), run_id);
//   // out.values[i]: the handler's value for tasks[i], or empty when it failed or timed out
//   pool.shutdown();
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "research/audit_sink.h"
#include "research/broker.h"
#include "research/pool_envelope.h"

namespace calvadi::research {

struct BatchOptions {
    int retries = 1;         // a payload is tried at most retries + 1 times
    double backoff_s = 0.4;  // the wait before the n-th retry is backoff_s * 2^(n-1)
    double ttl_ms = 0;       // 0: no time to live
    double deadline_s = 20;  // the batch returns by then whatever is unresolved
    int priority = 5;
};

struct BatchOutcome {
    std::vector<std::any> values;  // one per payload, in payload order; empty when not resolved
    std::vector<DeadLetter> dead_letters;  // this batch's jobs that failed for good
    bool cancelled = false;  // `cancel_batches` ended it before every job was resolved
};

class WorkerPool {
  public:
    static constexpr const char* WORK_TOPIC = "task.exec";
    static constexpr const char* DEAD_LETTER_TOPIC = "task.dlq";
    // The shared dead-letter topic keeps only the newest letters; each batch returns its own.
    static constexpr std::size_t DEAD_LETTERS_KEPT = 1000;

    // `request_timeout`: the longest a handler's transfer may run once cancelled, so `shutdown`
    // waits that long and 1 s more for busy workers before leaving them behind.
    WorkerPool(std::shared_ptr<Broker> broker, int workers, std::shared_ptr<AuditSink> audit = {},
               std::chrono::milliseconds request_timeout = std::chrono::seconds(8));
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `handler` on every payload and blocks until each is resolved, failed for good or the
    // deadline passes. Safe to call from several threads at once.
    BatchOutcome run_batch(const std::string& task_type, Handler handler,
                           std::vector<std::any> payloads, const std::string& correlation_id,
                           const BatchOptions& options = {});

    // Ends every batch waiting now, as its deadline would: each returns what it has, marked
    // cancelled, and its running jobs see their cancel flag. The pool keeps serving later batches.
    void cancel_batches();

    // Takes every letter on the shared dead-letter topic.
    std::vector<DeadLetter> dead_letters();

    // Wakes waiting batches (they return what they have), starts no further job and ends the
    // worker threads; a worker whose handler ignores its cancel flag is named in a warning and
    // left behind. Idempotent.
    void shutdown();

    struct State;  // shared with the worker threads, which may outlive the pool

  private:
    std::shared_ptr<State> state_;
};

}  // namespace calvadi::research
