/*
 * Runs batches of typed jobs on a fixed set of threads that all consume one broker work topic.
 * run_batch publishes one Job per payload, each carrying a result topic of its own batch and the
 * batch's shared BatchControl; a worker runs the handler and publishes a JobResult back, which the
 * caller's thread collects until every job is settled, the deadline passes or the batch is
 * cancelled. A failed job is retried with doubling back-off until it exceeds its retry count, then
 * dead-lettered. shutdown cancels the open batches, sends one handler-less Job per worker as a
 * stop signal and waits a bounded time for the threads.
 */
#include "research/worker_pool.h"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace calvadi::research {

namespace {

// One pool thread; `done` becomes ready when its loop ends, so shutdown can wait with a time limit
// before joining, which std::thread::join itself cannot.
struct Worker {
    std::string name;
    std::thread thread;
    std::future<void> done;
    std::string current;  // the job it runs, for the warning when it is left behind
};

// Rounds for audit records: 12.345 ms becomes 123.45, rounds to 123, and is logged as 12.3.
double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

// The fields every job audit record shares; callers add the status-specific ones.
json::Json audit_record(const char* status, const Envelope& env) {
    return json::Json{{"status", status},
                      {"corr", env.correlation_id},
                      {"msg", env.message_id},
                      {"task", env.task_type}};
}

}  // namespace

// Held by the pool and by each worker thread through a shared_ptr, so it stays alive while a
// detached worker still runs.
struct WorkerPool::State {
    std::shared_ptr<Broker> broker;
    std::shared_ptr<AuditSink> audit;
    std::chrono::milliseconds request_timeout{};
    // Read by workers and collectors without taking `mutex`.
    std::atomic<bool> stopping{false};

    std::mutex mutex;               // guards `batches`, `workers[i]->current` and `shut_down`
    std::condition_variable woken;  // ends back-off sleeps at shutdown
    std::map<std::string, std::shared_ptr<BatchControl>> batches;  // open batches by result topic
    std::vector<std::unique_ptr<Worker>> workers;
    bool shut_down = false;

    void emit(json::Json record) const {
        if (audit) audit->emit(std::move(record));
    }
};

namespace {

// Sends a result to its batch unless the batch has returned: its topic is gone and must stay so.
void publish_result(WorkerPool::State& state, const Job& job, JobResult result) {
    // The check and the publish happen under the control mutex that close() also takes before
    // removing the topic, so no result can be published after close() has marked the batch closed.
    std::lock_guard lock(job.control->mutex);
    if (job.control->closed) return;
    state.broker->publish(job.result_topic, std::move(result));
}

void run_job(WorkerPool::State& state, Worker& self, const Job& job) {
    const Envelope& env = job.envelope;
    const double start = now_ms();
    // An expired job is not run but still answered, as a failure the batch retries or dead-letters
    // with reason "ttl_expired".
    if (env.expired(start)) {
        json::Json record = audit_record("expired", env);
        record["waited_ms"] = one_decimal(start - env.enqueue_ms);
        state.emit(std::move(record));
        JobResult result;
        result.envelope = env;
        result.expired = true;
        publish_result(state, job, std::move(result));
        return;
    }
    {
        // Set under the mutex because shutdown reads it from its own thread to name a stuck job.
        std::lock_guard lock(state.mutex);
        self.current = env.task_type + " job " + std::to_string(env.message_id) + " of run " +
                       env.correlation_id;
    }
    JobResult result;
    result.envelope = env;
    try {
        // The handler gets the batch's cancel flag, which close, cancel_batches and shutdown set;
        // a throw leaves `ok` false, so the batch counts a failure.
        result.value = job.handler(*env.payload, job.control->cancel);
        result.ok = true;
    } catch (const std::exception& e) {
        result.error = e.what();
    } catch (...) {
        result.error = "non-standard exception";
    }
    const double elapsed = now_ms() - start;
    {
        std::lock_guard lock(state.mutex);
        self.current.clear();
    }
    json::Json record = audit_record(result.ok ? "ok" : "error", env);
    // Logged one-based: envelope attempt 0 is the first try.
    record["attempt"] = env.attempt + 1;
    if (result.ok) {
        record["ms"] = one_decimal(elapsed);
    } else {
        record["error"] = result.error;
    }
    state.emit(std::move(record));
    publish_result(state, job, std::move(result));
}

void run_worker(std::shared_ptr<WorkerPool::State> state, Worker* self, std::promise<void> done) {
    // Thread names hold 15 bytes, too few for the worker's full name.
    const std::string os_name = "research-wk-" + self->name.substr(self->name.rfind('-') + 1);
    pthread_setname_np(pthread_self(), os_name.c_str());
    while (true) {
        std::optional<BrokerItem> item = state->broker->consume(WorkerPool::WORK_TOPIC);
        const Job* job = item ? std::get_if<Job>(&*item) : nullptr;
        // An empty consume or an item that is not a Job is skipped.
        if (job == nullptr) continue;
        // A Job without a handler is the stop signal shutdown publishes, one per worker.
        if (!job->handler) break;
        // A batch that gave up, or a pool shutting down, wants none of its queued jobs started.
        if (state->stopping || job->control->cancel) continue;
        run_job(*state, *self, *job);
    }
    done.set_value();
}

}  // namespace

WorkerPool::WorkerPool(std::shared_ptr<Broker> broker, int workers,
                       std::shared_ptr<AuditSink> audit, std::chrono::milliseconds request_timeout)
    : state_(std::make_shared<State>()) {
    state_->broker = std::move(broker);
    state_->audit = std::move(audit);
    state_->request_timeout = request_timeout;
    state_->broker->keep_last(DEAD_LETTER_TOPIC, DEAD_LETTERS_KEPT);
    for (int i = 0; i < workers; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->name = "research-worker-" + std::to_string(i);
        std::promise<void> done;
        worker->done = done.get_future();
        // The Worker lives in a unique_ptr, so the raw pointer handed to the thread stays valid as
        // the vector grows.
        worker->thread = std::thread(run_worker, state_, worker.get(), std::move(done));
        state_->workers.push_back(std::move(worker));
    }
}

// shutdown returns at once when already run, so an explicit shutdown before destruction is
// harmless.
WorkerPool::~WorkerPool() { shutdown(); }

namespace {

// The bookkeeping of one batch on its caller's thread.
class Batch {
  public:
    // Payloads go into shared_ptrs so every attempt of a job sends the same payload without
    // copying it; failures_, pending_ and open_ are indexed or sized by payload.
    Batch(WorkerPool::State& state, const std::string& task_type, Handler handler,
          std::vector<std::any> payloads, const std::string& correlation_id,
          const BatchOptions& options)
        : state_(state),
          task_type_(task_type),
          handler_(std::move(handler)),
          correlation_id_(correlation_id),
          options_(options),
          control_(std::make_shared<BatchControl>()),
          failures_(payloads.size(), 0),
          pending_(payloads.size(), true),
          open_(payloads.size()) {
        start_ms_ = now_ms();
        // With deadline_s 40 the batch gives up 40000 ms after its start.
        deadline_ms_ = start_ms_ + options.deadline_s * 1000.0;
        outcome_.values.resize(payloads.size());
        for (std::any& payload : payloads) {
            payloads_.push_back(std::make_shared<const std::any>(std::move(payload)));
        }
    }

    // During shutdown nothing is published and every job is audited as a timeout with a default
    // value. close() runs before settle_unresolved so no result arrives while the leftovers are
    // reported.
    BatchOutcome run() {
        if (!open()) {
            settle_unresolved();
            return std::move(outcome_);
        }
        for (std::size_t i = 0; i < payloads_.size(); ++i) publish_job(i, 0);
        collect();
        close();
        settle_unresolved();
        return std::move(outcome_);
    }

  private:
    // Registers the batch under a result topic of its own. False once the pool is shutting down.
    bool open() {
        std::lock_guard lock(state_.mutex);
        if (state_.shut_down) return false;
        // The suffix loop appends cumulatively: if "result.r1.hospital.1000" is taken it tries
        // "….1000.2", then "….1000.2.3".
        topic_ = "result." + correlation_id_ + "." + task_type_ + "." +
                 std::to_string(std::llround(start_ms_));
        // Two batches of one run may start within the same millisecond.
        for (int n = 2; state_.batches.contains(topic_); ++n) {
            topic_ += "." + std::to_string(n);
        }
        state_.batches.emplace(topic_, control_);
        return true;
    }

    void publish_job(std::size_t i, int attempt) {
        // Ids run from 1, which lets collect treat any id outside 1..n as a wake-up.
        Envelope env{.task_type = task_type_,
                     .payload = payloads_[i],
                     .correlation_id = correlation_id_,
                     .message_id = static_cast<std::int64_t>(i + 1),
                     .priority = options_.priority,
                     .ttl_ms = options_.ttl_ms,
                     .attempt = attempt};
        state_.broker->publish(WorkerPool::WORK_TOPIC,
                               Job{handler_, std::move(env), topic_, control_});
    }

    // Returns once every job is settled, the pool is stopping, the deadline passes, consume times
    // out, a cancel is seen or a back-off is cut short.
    void collect() {
        while (open_ > 0 && !state_.stopping) {
            const double left_ms = deadline_ms_ - now_ms();
            if (left_ms <= 0) return;
            std::optional<BrokerItem> item = state_.broker->consume(topic_, left_ms / 1000.0);
            if (!item) return;
            // A cancelled batch stops on whatever item arrives next; cancel_batches publishes an
            // empty result so one does arrive.
            if (control_->cancel) {
                outcome_.cancelled = open_ > 0;
                return;
            }
            JobResult* result = std::get_if<JobResult>(&*item);
            if (result == nullptr) continue;
            const std::int64_t id = result->envelope.message_id;
            // Wake-ups carry no message id; a late result belongs to a job already settled.
            if (id < 1 || id > static_cast<std::int64_t>(pending_.size()) || !pending_[id - 1]) {
                continue;
            }
            if (!take(static_cast<std::size_t>(id - 1), *result)) return;
        }
    }

    // Settles or retries one job on its result; false when the batch must stop.
    bool take(std::size_t i, JobResult& result) {
        // With retries 1 and backoff_s 0.4: the first failure sleeps 0.4 × 1000 × 2^0 = 400 ms and
        // republishes as attempt 1; the second makes failures 2 > 1 and dead-letters the job. With
        // retries 0 the first failure dead-letters it.
        if (result.ok) {
            outcome_.values[i] = std::move(result.value);
            settle(i);
            return true;
        }
        const int failures = ++failures_[i];
        if (failures > options_.retries) {
            dead_letter(i, result);
            return true;
        }
        const double backoff_ms = options_.backoff_s * 1000.0 * std::pow(2.0, failures - 1);
        // The sleep never passes the deadline; when it is cut short the job stays pending and is
        // audited as a timeout.
        if (!sleep_until(std::min(now_ms() + backoff_ms, deadline_ms_))) return false;
        publish_job(i, failures);
        return true;
    }

    void dead_letter(std::size_t i, JobResult& result) {
        DeadLetter letter;
        letter.envelope = std::move(result.envelope);
        letter.envelope.actor_role = "dlq";
        // Expiry takes precedence over the error text; an empty error becomes "failed".
        letter.reason = result.expired         ? "ttl_expired"
                        : result.error.empty() ? "failed"
                                               : std::move(result.error);
        // The letter goes both to the broker's dead-letter topic and into the outcome returned to
        // the caller.
        state_.broker->publish(WorkerPool::DEAD_LETTER_TOPIC, letter);
        outcome_.dead_letters.push_back(std::move(letter));
        settle(i);
    }

    void settle(std::size_t i) {
        pending_[i] = false;
        // Runs once per job, since collect only passes on results for jobs still pending.
        --open_;
    }

    // The back-off sleep, cut short by the deadline, a shutdown or a cancel; false when any of
    // them came first.
    bool sleep_until(double until_ms) {
        std::unique_lock lock(state_.mutex);
        // A time already past gives a non-positive wait, and wait_for returns at once.
        const auto wait = std::chrono::duration<double, std::milli>(until_ms - now_ms());
        state_.woken.wait_for(lock, wait, [&] { return state_.shut_down || control_->cancel; });
        // Cancellation by shutdown is not recorded as a cancelled batch.
        if (control_->cancel && !state_.shut_down) outcome_.cancelled = true;
        return !state_.shut_down && !control_->cancel && now_ms() < deadline_ms_;
    }

    // Gives up on the unresolved jobs: queued ones are skipped, running ones see the cancel
    // flag, and the result topic goes with the batch.
    void close() {
        {
            // Both flags change under the control mutex that publish_result, cancel_batches and
            // shutdown take, so none of them publishes to the topic after this.
            std::lock_guard lock(control_->mutex);
            control_->closed = true;
            control_->cancel = true;
        }
        {
            std::lock_guard lock(state_.mutex);
            // Taken out of the registry before the topic is removed, so later cancel_batches and
            // shutdown calls no longer see this batch.
            state_.batches.erase(topic_);
        }
        state_.broker->remove(topic_);
    }

    void settle_unresolved() {
        // Unresolved jobs are reported only to the audit sink; their values stay default in the
        // outcome.
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (!pending_[i]) continue;
            state_.emit(json::Json{{"status", "timeout"},
                                   {"corr", correlation_id_},
                                   {"msg", static_cast<std::int64_t>(i + 1)},
                                   {"task", task_type_}});
        }
    }

    WorkerPool::State& state_;
    const std::string task_type_;
    const Handler handler_;
    const std::string correlation_id_;
    const BatchOptions options_;
    const std::shared_ptr<BatchControl> control_;
    std::vector<std::shared_ptr<const std::any>> payloads_;
    std::vector<int> failures_;
    std::vector<bool> pending_;
    std::size_t open_;
    std::string topic_;
    double start_ms_ = 0;
    double deadline_ms_ = 0;
    BatchOutcome outcome_;
};

}  // namespace

BatchOutcome WorkerPool::run_batch(const std::string& task_type, Handler handler,
                                   std::vector<std::any> payloads,
                                   const std::string& correlation_id, const BatchOptions& options) {
    // An empty batch registers no topic and returns a default outcome.
    if (payloads.empty()) return {};
    Batch batch(*state_, task_type, std::move(handler), std::move(payloads), correlation_id,
                options);
    return batch.run();
}

// Drains the dead-letter topic, so each letter is returned once; items that are not DeadLetters
// are dropped.
std::vector<DeadLetter> WorkerPool::dead_letters() {
    std::vector<DeadLetter> letters;
    for (BrokerItem& item : state_->broker->drain(DEAD_LETTER_TOPIC)) {
        if (DeadLetter* letter = std::get_if<DeadLetter>(&item)) {
            letters.push_back(std::move(*letter));
        }
    }
    return letters;
}

// Cancels every open batch but keeps the pool running: workers skip the batches' queued jobs, and
// the empty result wakes a collector blocked on consume.
void WorkerPool::cancel_batches() {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    for (const auto& [topic, control] : state.batches) {
        std::lock_guard control_lock(control->mutex);
        control->cancel = true;
        if (!control->closed) state.broker->publish(topic, JobResult{});
    }
    // Ends back-off sleeps, whose predicate checks the cancel flag.
    state.woken.notify_all();
}

// The shut_down check under the mutex makes this run once; `stopping` makes workers skip every
// queued job from here on.
void WorkerPool::shutdown() {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        if (state.shut_down) return;
        state.shut_down = true;
        state.stopping = true;
        for (const auto& [topic, control] : state.batches) {
            std::lock_guard control_lock(control->mutex);
            control->cancel = true;
            if (!control->closed) state.broker->publish(topic, JobResult{});
        }
    }
    state.woken.notify_all();
    for (std::size_t i = 0; i < state.workers.size(); ++i) {
        // Each worker leaves its loop on the first stop signal it consumes.
        state.broker->publish(WORK_TOPIC, Job{});
    }
    // A cancelled transfer ends within the request time-out; a handler still busy after that
    // and a second more does not listen to its flag, and waiting for it could take for ever.
    const auto until =
        std::chrono::steady_clock::now() + state.request_timeout + std::chrono::seconds(1);
    // One deadline is shared by all workers: with a 10 s request time-out the whole loop waits at
    // most 11 s, not 11 s per worker.
    for (const std::unique_ptr<Worker>& worker : state.workers) {
        if (worker->done.wait_until(until) == std::future_status::ready) {
            worker->thread.join();
            continue;
        }
        std::string job;
        {
            std::lock_guard lock(state.mutex);
            job = worker->current;
        }
        log_warning(worker->name + " left behind: its " + job + " ignores its cancel flag");
        // A detached thread keeps State alive through its own shared_ptr.
        worker->thread.detach();
    }
}

}  // namespace calvadi::research
