// The research worker pool under fault injection: throwing, stuck and slow handlers, times to
// live, deadlines, back-off, concurrent batches and shutdown, on real threads, a real broker and
// a real audit file; then a seeded random schedule whose ledger is checked end to end.
#include "research/worker_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/http_client.h"
#include "support/research_api_service.h"
#include "support/test_support.h"

namespace calvadi::research {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Reads the audit file back one record per line, keeping key order. Any line that is not whole
// JSON ends the test with an exception.
std::vector<json::Json> read_audit(const fs::path& path) {
    std::vector<json::Json> records;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        records.push_back(nlohmann::ordered_json::parse(line));  // throws on a broken line
    }
    return records;
}

// Counts the records whose "status" equals status; each comparison's bool adds 0 or 1.
std::size_t count_status(const std::vector<json::Json>& records, const std::string& status) {
    std::size_t n = 0;
    for (const json::Json& r : records) n += r["status"] == status;
    return n;
}

// Payloads 0 to count-1 as ints, so a handler can tell jobs apart. Payload i appears as message
// i+1 in envelopes and audit records.
std::vector<std::any> numbers(int count) {
    std::vector<std::any> payloads;
    for (int i = 0; i < count; ++i) payloads.emplace_back(i);
    return payloads;
}

// Reads each thread's comm file under /proc/self/task, which is Linux-specific. rfind at position
// 0 is a starts-with test.
int count_threads_named(const std::string& prefix) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name.rfind(prefix, 0) == 0;
    }
    return n;
}

// Threads of this process whose name starts with `prefix`, once there are `expected` of them
// or a second has passed (a new thread names itself a moment after it starts).
int threads_named(const std::string& prefix, int expected) {
    int n = 0;
    const auto give_up = std::chrono::steady_clock::now() + 1s;
    do {
        n = count_threads_named(prefix);
        if (n == expected) break;
        std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < give_up);
    return n;
}

// Each test gets a fresh temporary folder, broker and sink. The audit file sits two folders down,
// so the sink has to create them.
struct Fixture {
    TempDir dir;
    fs::path audit_path = dir.path() / "audit" / "research.jsonl";
    std::shared_ptr<InProcessBroker> broker = std::make_shared<InProcessBroker>();
    std::shared_ptr<AuditSink> audit = std::make_shared<AuditSink>(audit_path);

    std::vector<json::Json> records() {
        // Closing first lets the writer finish everything queued, so the file is complete. Later
        // emits are not written.
        audit->close();
        return read_audit(audit_path);
    }
};

TEST(WorkerPool, EveryKindOfThrowBecomesADeadLetterWithItsReason) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string reason;
    };
    // A std::exception gives its message, any other thrown value a fixed text, and an empty
    // message becomes "failed".
    const std::vector<Case> cases = {
        {"standard", [] { throw std::runtime_error("source down"); }, "source down"},
        {"non-standard", [] { throw 42; }, "non-standard exception"},
        {"empty message", [] { throw std::runtime_error(""); }, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // A fresh fixture and pool per case, so no letter or record carries over between cases.
        WorkerPool pool(f.broker, 2, f.audit);
        Handler handler = [&](const std::any& payload, const std::atomic<bool>&) -> std::any {
            if (std::any_cast<int>(payload) == 1) c.fail();
            return std::any_cast<int>(payload) * 10;
        };
        BatchOutcome out =
            pool.run_batch("search", handler, numbers(3), "run-1", {.retries = 0, .backoff_s = 0});
        ASSERT_EQ(out.values.size(), 3u);
        EXPECT_EQ(std::any_cast<int>(out.values[0]), 0);
        EXPECT_FALSE(out.values[1].has_value());
        EXPECT_EQ(std::any_cast<int>(out.values[2]), 20);
        ASSERT_EQ(out.dead_letters.size(), 1u);
        const DeadLetter& letter = out.dead_letters[0];
        EXPECT_EQ(letter.reason, c.reason);
        EXPECT_EQ(letter.envelope.actor_role, "dlq");
        // Payload 1 is message 2, since ids count from 1 in payload order.
        EXPECT_EQ(letter.envelope.message_id, 2);
        EXPECT_EQ(std::any_cast<int>(*letter.envelope.payload), 1);
        // The first call returns the letter and empties the pool's list, so the second finds
        // nothing.
        ASSERT_EQ(pool.dead_letters().size(), 1u);  // the shared topic holds it too, once
        EXPECT_TRUE(pool.dead_letters().empty());
        pool.shutdown();
        const std::vector<json::Json> records = f.records();
        EXPECT_EQ(count_status(records, "ok"), 2u);
        EXPECT_EQ(count_status(records, "error"), 1u);
    }
}

TEST(WorkerPool, RetriesAfterBackOffThenGivesUpWithOneDeadLetter) {
    Fixture f;
    WorkerPool pool(f.broker, 2, f.audit);
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> calls;
    Handler handler = [&](const std::any&, const std::atomic<bool>&) -> std::any {
        std::lock_guard lock(mutex);
        calls.push_back(std::chrono::steady_clock::now());
        throw std::runtime_error("HTTP 500");
    };
    // Default options: the expected two calls mean one retry, at least 400 ms after the first.
    BatchOutcome out = pool.run_batch("search", handler, numbers(1), "run-1");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_GE(calls[1] - calls[0], 400ms);
    EXPECT_FALSE(out.values[0].has_value());
    ASSERT_EQ(out.dead_letters.size(), 1u);
    EXPECT_EQ(out.dead_letters[0].reason, "HTTP 500");
    // The envelope of the second call says attempt 1, while its audit record below says 2.
    EXPECT_EQ(out.dead_letters[0].envelope.attempt, 1);
    pool.shutdown();
    const std::vector<json::Json> records = f.records();
    // One audit record per call.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["attempt"], 2);
}

TEST(WorkerPool, BackOffEndsAtTheDeadline) {
    Fixture f;
    WorkerPool pool(f.broker, 1, f.audit);
    Handler handler = [](const std::any&, const std::atomic<bool>&) -> std::any {
        throw std::runtime_error("HTTP 503");
    };
    const auto start = std::chrono::steady_clock::now();
    // A 5 s back-off outlasts the 0.3 s deadline, so the batch must give up during the wait.
    // Giving up at the deadline is a timeout, not a dead letter.
    BatchOutcome out = pool.run_batch("search", handler, numbers(1), "run-1",
                                      {.retries = 3, .backoff_s = 5, .deadline_s = 0.3});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(out.dead_letters.empty());
    pool.shutdown();
    EXPECT_EQ(count_status(f.records(), "timeout"), 1u);
}

TEST(WorkerPool, AStuckHandlerIsCancelledAtTheDeadline) {
    Fixture f;
    WorkerPool pool(f.broker, 2, f.audit);
    std::atomic<bool> saw_cancel{false};
    Handler handler = [&](const std::any& payload, const std::atomic<bool>& cancel) -> std::any {
        // Payload 0 returns at once. Payload 1 spins until its flag is set or five seconds pass,
        // so only a cancel from the pool ends it in time.
        if (std::any_cast<int>(payload) == 0) return 7;
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!cancel && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        saw_cancel = cancel.load();
        return 8;
    };
    const auto start = std::chrono::steady_clock::now();
    BatchOutcome out = pool.run_batch("search", handler, numbers(2), "run-1", {.deadline_s = 0.3});
    const auto took = std::chrono::steady_clock::now() - start;
    // The batch returns at its 0.3 s deadline: not before, and long before the handler's own 5 s
    // limit.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 800ms);
    EXPECT_EQ(std::any_cast<int>(out.values[0]), 7);
    // The stuck job has no value and no dead letter; its end appears as one timeout record.
    EXPECT_FALSE(out.values[1].has_value());
    EXPECT_TRUE(out.dead_letters.empty());
    pool.shutdown();  // waits for the handler, which returns once it sees its flag
    EXPECT_TRUE(saw_cancel);
    const std::vector<json::Json> records = f.records();
    EXPECT_EQ(count_status(records, "timeout"), 1u);
    // The late result found no topic to land on: the batch took its topic with it.
    for (const std::string& topic : f.broker->topics())
        EXPECT_EQ(topic.rfind("result.", 0), std::string::npos) << topic;
}

TEST(WorkerPool, AJobOutlivingItsTimeToLiveBehindASlowJobIsNotRun) {
    struct Case {
        int retries;
        bool second_resolved;
        std::size_t expired;
    };
    // With one worker, job 0 sleeps 300 ms while job 1 waits past its 100 ms time to live. Without
    // retries job 1 becomes a letter; with one retry the expired attempt is tried again and
    // succeeds. Either way one expiry is recorded.
    for (const Case& c : {Case{0, false, 1}, Case{1, true, 1}}) {
        SCOPED_TRACE(c.retries);
        Fixture f;
        WorkerPool pool(f.broker, 1, f.audit);
        std::atomic<int> fast_calls{0};
        Handler handler = [&](const std::any& payload, const std::atomic<bool>&) -> std::any {
            if (std::any_cast<int>(payload) == 0) {
                std::this_thread::sleep_for(300ms);
            } else {
                ++fast_calls;
            }
            return std::any_cast<int>(payload);
        };
        BatchOutcome out = pool.run_batch("search", handler, numbers(2), "run-1",
                                          {.retries = c.retries, .backoff_s = 0, .ttl_ms = 100});
        EXPECT_EQ(out.values[1].has_value(), c.second_resolved);
        // The expired attempt never reached the handler: the fast path ran at most once, on the
        // retry.
        EXPECT_EQ(fast_calls, c.second_resolved ? 1 : 0);
        // Only a job that fails for good leaves a letter; an expiry retried to success does not.
        ASSERT_EQ(out.dead_letters.size(), c.second_resolved ? 0u : 1u);
        if (!c.second_resolved) {
            EXPECT_EQ(out.dead_letters[0].reason, "ttl_expired");
        }
        pool.shutdown();
        const std::vector<json::Json> records = f.records();
        EXPECT_EQ(count_status(records, "expired"), c.expired);
        for (const json::Json& r : records) {
            if (r["status"] == "expired") {
                // An expired record's waited_ms is at least the time to live it outlasted.
                EXPECT_GE(r["waited_ms"].get<double>(), 100.0);
            }
        }
    }
}

TEST(WorkerPool, ResultsComeBackInPayloadOrder) {
    Fixture f;
    WorkerPool pool(f.broker, 4, f.audit);
    Handler handler = [](const std::any& payload, const std::atomic<bool>&) -> std::any {
        const int i = std::any_cast<int>(payload);
        // Payload i sleeps 20-i ms, so later payloads finish first, and the order must come from
        // the pool, not from completion.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 - i));  // later ones end first
        return std::string(static_cast<std::size_t>(i), 'x');
    };
    BatchOutcome out = pool.run_batch("search", handler, numbers(20), "run-1");
    ASSERT_EQ(out.values.size(), 20u);
    // Value i is a string of i characters, so its size shows which payload it came from.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(std::any_cast<std::string>(out.values[i]).size(), i);
}

TEST(WorkerPool, TwoBatchesAtOnceKeepTheirOwnResultsAndLetters) {
    Fixture f;
    WorkerPool pool(f.broker, 3, f.audit);
    auto run = [&](int offset, BatchOutcome& out) {
        Handler handler = [offset](const std::any& payload, const std::atomic<bool>&) -> std::any {
            const int i = std::any_cast<int>(payload);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Payloads 0, 10, 20, 30 and 40 throw a message naming the batch's offset, so each
            // batch expects five letters, all with its own offset.
            if (i % 10 == 0) throw std::runtime_error("batch " + std::to_string(offset));
            return offset + i;
        };
        // Both batches use "run-1" on one pool, so the checks below show results kept apart
        // without relying on the corr value.
        out = pool.run_batch("search", handler, numbers(50), "run-1", {.retries = 0});
    };
    BatchOutcome a, b;
    // std::ref lets each thread write its outcome into a or b.
    std::thread first(run, 1000, std::ref(a));
    std::thread second(run, 2000, std::ref(b));
    first.join();
    second.join();
    for (int i = 0; i < 50; ++i) {
        if (i % 10 == 0) continue;
        EXPECT_EQ(std::any_cast<int>(a.values[i]), 1000 + i);
        EXPECT_EQ(std::any_cast<int>(b.values[i]), 2000 + i);
    }
    ASSERT_EQ(a.dead_letters.size(), 5u);
    ASSERT_EQ(b.dead_letters.size(), 5u);
    for (const DeadLetter& letter : a.dead_letters) EXPECT_EQ(letter.reason, "batch 1000");
    for (const DeadLetter& letter : b.dead_letters) EXPECT_EQ(letter.reason, "batch 2000");
}

TEST(WorkerPool, ABatchThatGivesUpAbortsItsTransfersAndSendsNoMoreQueries) {
    calvadi::testing::ResearchApiService service;
    // The stall fault keeps the eutils request open, so only a cancel can end the transfer early.
    service.set_fault("/entrez/eutils", calvadi::testing::ResearchFault::stall);
    const http::PooledClient client;
    auto broker = std::make_shared<InProcessBroker>();
    // With one worker the second job cannot start until the first ends. No audit sink is passed.
    WorkerPool pool(broker, 1);
    std::atomic<bool> cancelled{false};
    std::atomic<std::int64_t> transfer_ms{0};
    Handler handler = [&](const std::any& payload, const std::atomic<bool>& cancel) -> std::any {
        const auto start = std::chrono::steady_clock::now();
        // The pool's cancel flag is handed to the HTTP client, which reports a cancelled transfer
        // in response.cancelled.
        const http::Response response = client.get(std::any_cast<std::string>(payload), &cancel);
        transfer_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
        cancelled = response.cancelled;
        return response.status;
    };
    const std::string url = service.pubmed_base() + "/esearch.fcgi?db=pubmed&term=asthma";
    BatchOutcome out = pool.run_batch("search", handler, {std::any(url), std::any(url)}, "run-1",
                                      {.deadline_s = 0.3});
    EXPECT_FALSE(out.values[0].has_value());
    pool.shutdown();  // returns once the cancelled transfer has ended
    EXPECT_TRUE(cancelled);
    // The transfer ended within a second although the server never answered.
    EXPECT_LT(transfer_ms, 1000);
    // The second job was still queued when the batch gave up: its query never left.
    EXPECT_EQ(service.requests_to("/entrez/eutils").size(), 1u);
}

TEST(WorkerPool, ShutdownWithJobsRunningAndQueued) {
    Fixture f;
    WorkerPool pool(f.broker, 4, f.audit, 200ms);
    // threads_named waits for the four worker threads to name themselves.
    EXPECT_EQ(threads_named("research-wk-", 4), 4);
    std::atomic<int> calls{0};
    Handler handler = [&](const std::any& payload, const std::atomic<bool>& cancel) -> std::any {
        ++calls;
        // A job runs about 50 ms unless cancelled, so after 120 ms only a few of the 100 have
        // started.
        for (int i = 0; i < 50 && !cancel; ++i) std::this_thread::sleep_for(1ms);
        return payload;
    };
    BatchOutcome out;
    std::thread caller([&] { out = pool.run_batch("search", handler, numbers(100), "run-1"); });
    std::this_thread::sleep_for(120ms);
    const auto start = std::chrono::steady_clock::now();
    pool.shutdown();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(threads_named("research-wk-", 0), 0);
    EXPECT_LT(calls, 100);  // the queued ones never started
    std::size_t resolved = 0;
    for (const std::any& v : out.values) resolved += v.has_value();
    // Every job ends either with a value or with one timeout record, so together they account for
    // all 100.
    EXPECT_EQ(resolved + count_status(f.records(), "timeout"), 100u);

    // Nothing new starts after shutdown.
    BatchOutcome late = pool.run_batch("search", handler, numbers(2), "run-2");
    // A batch run after shutdown comes back without running its jobs.
    EXPECT_FALSE(late.values[0].has_value());
}

TEST(WorkerPool, ShutdownLeavesADeafHandlerBehind) {
    auto broker = std::make_shared<InProcessBroker>();
    WorkerPool pool(broker, 1, nullptr, 100ms);
    auto release = std::make_shared<std::atomic<bool>>(false);
    // The flag sits in a shared_ptr captured by value, so a handler left running after the test
    // body still reads live memory.
    Handler handler = [release](const std::any&, const std::atomic<bool>&) -> std::any {
        while (!*release) std::this_thread::sleep_for(1ms);  // never looks at its cancel flag
        return 1;
    };
    std::thread caller([&] { pool.run_batch("hospital", handler, numbers(1), "run-1"); });
    // The pause lets the worker take the job before shutdown starts.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    pool.shutdown();
    const std::string warning = ::testing::internal::GetCapturedStderr();
    const auto took = std::chrono::steady_clock::now() - start;
    caller.join();
    // Shutdown waits at least a second for the handler, then gives up on it without blocking much
    // longer.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1500ms);
    EXPECT_NE(warning.find("research-worker-0 left behind: its hospital job 1 of run run-1"),
              std::string::npos)
        << warning;
    *release = true;
}

TEST(WorkerPool, TopicsAndDeadLettersStayBoundedOverManyBatches) {
    auto broker = std::make_shared<InProcessBroker>();
    WorkerPool pool(broker, 2);
    Handler handler = [](const std::any& payload, const std::atomic<bool>&) -> std::any {
        if (std::any_cast<int>(payload) < 2) throw std::runtime_error("down");
        return payload;
    };
    // In each of 1000 batches, payloads 0 and 1 fail without retry, so each batch leaves two
    // letters.
    for (int batch = 0; batch < 1000; ++batch) {
        BatchOutcome out = pool.run_batch("search", handler, numbers(3),
                                          "run-" + std::to_string(batch), {.retries = 0});
        ASSERT_EQ(out.dead_letters.size(), 2u);
    }
    // After every batch only the two shared topics remain; no per-batch topic is left behind.
    EXPECT_EQ(broker->topics(), (std::vector<std::string>{"task.dlq", "task.exec"}));
    // Of the 2000 letters, the pool keeps only DEAD_LETTERS_KEPT.
    EXPECT_EQ(pool.dead_letters().size(), WorkerPool::DEAD_LETTERS_KEPT);
}

// A seeded schedule of 2,000 jobs over many batches from three callers at once, with planned
// failures, delays, short times to live and deadlines, and a shutdown part way through.
TEST(WorkerPool, ARandomScheduleKeepsTheLedger) {
    using Clock = std::chrono::steady_clock;
    struct JobPlan {
        int failures;  // its first calls that throw
        // Microseconds the call sleeps before it decides whether to throw.
        int delay_us;
    };
    struct JobLedger {
        std::atomic<int> calls{0};
        // Set during a call; finding it already set means two calls overlapped on one job.
        std::atomic<bool> running{false};
        // Set after a success; a later call on the job counts as a rerun.
        std::atomic<bool> succeeded{false};
    };
    struct BatchLedger {
        std::string corr;
        BatchOptions options;
        std::vector<JobPlan> plan;
        std::unique_ptr<JobLedger[]> jobs;
        // The caller's return time in clock ticks, 0 until run_batch returns. It is atomic because
        // handlers read it from worker threads.
        std::atomic<Clock::rep> returned_at{0};
        BatchOutcome out;
    };
    // A fixed seed, so every run gets the same schedule.
    std::mt19937 rng(20261216);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution(low, high)(rng); };
    std::vector<std::shared_ptr<BatchLedger>> batches;
    for (int jobs = 0; jobs < 2000;) {
        auto batch = std::make_shared<BatchLedger>();
        batch->corr = "run-" + std::to_string(batches.size());
        // Each batch has 5 to 40 jobs, and the last is trimmed so the total is exactly 2000.
        const int size = std::min(pick(5, 40), 2000 - jobs);
        // Retries range from 0 to 2 and back-off is 0 or 2 ms. One batch in five gets a 2 ms time
        // to live, and one in six a 20 ms deadline instead of 5 s.
        batch->options = {.retries = pick(0, 2),
                          .backoff_s = pick(0, 1) * 0.002,
                          .ttl_ms = pick(0, 4) == 0 ? 2.0 : 0.0,
                          .deadline_s = pick(0, 5) == 0 ? 0.02 : 5.0};
        for (int i = 0; i < size; ++i) {
            // Three jobs in five never fail; the rest fail 1 to 3 times. Delays go up to 3 ms.
            batch->plan.push_back({pick(0, 4) < 3 ? 0 : pick(1, 3), pick(0, 3000)});
        }
        batch->jobs = std::make_unique<JobLedger[]>(static_cast<std::size_t>(size));
        batches.push_back(batch);
        jobs += size;
    }

    Fixture f;
    WorkerPool pool(f.broker, 4, f.audit, 200ms);
    std::atomic<int> calls{0}, started_late{0}, rerun{0};
    auto handler_for = [&](const std::shared_ptr<BatchLedger>& batch) -> Handler {
        // The batch's shared_ptr is captured by value, so its ledger outlives any call that ends
        // after the loop moves on.
        return [&, batch](const std::any& payload, const std::atomic<bool>&) -> std::any {
            const int i = std::any_cast<int>(payload);
            JobLedger& job = batch->jobs[i];
            ++calls;
            // A call more than 50 ms after its batch returned counts as started late, and the test
            // requires none.
            const Clock::rep returned = batch->returned_at;
            // A worker checks its batch just before the call; allow for being preempted there.
            if (returned != 0 && Clock::now().time_since_epoch().count() - returned >
                                     std::chrono::nanoseconds(50ms).count()) {
                ++started_late;
            }
            // exchange sets running and returns the old value, so true means another call was
            // inside the same job.
            if (job.running.exchange(true) || job.succeeded) ++rerun;
            std::this_thread::sleep_for(std::chrono::microseconds(batch->plan[i].delay_us));
            // Post-increment compares the count before this call: with failures 2, calls 0 and 1
            // throw and call 2 succeeds.
            const bool fail = job.calls++ < batch->plan[i].failures;
            job.running = false;
            if (fail) throw std::runtime_error("planned failure");
            job.succeeded = true;
            return i;
        };
    };
    std::atomic<std::size_t> next{0};
    auto caller = [&] {
        // Each caller takes the next batch index from a shared atomic, so every batch is run by
        // exactly one caller.
        for (std::size_t b; (b = next++) < batches.size();) {
            BatchLedger& batch = *batches[b];
            batch.out = pool.run_batch("search", handler_for(batches[b]),
                                       numbers(static_cast<int>(batch.plan.size())), batch.corr,
                                       batch.options);
            // Recorded only after run_batch has returned, which is what the started-late check
            // measures from.
            batch.returned_at = Clock::now().time_since_epoch().count();
        }
    };
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back(caller);
    while (next < batches.size() * 7 / 10) std::this_thread::sleep_for(1ms);
    // Shutdown comes once about 70 percent of batches have been taken, so the later ones meet a
    // stopped pool.
    pool.shutdown();
    for (std::thread& t : callers) t.join();

    const std::vector<json::Json> records = f.records();  // each line parsed as JSON
    // Timeout records per (corr, message id), so a duplicate timeout would show as a count of 2.
    std::map<std::pair<std::string, std::int64_t>, int> timeouts;
    for (const json::Json& r : records) {
        if (r["status"] == "timeout") ++timeouts[{r["corr"], r["msg"].get<std::int64_t>()}];
    }
    std::size_t values = 0, letters = 0;
    for (const auto& batch : batches) {
        for (std::size_t i = 0; i < batch->plan.size(); ++i) {
            const std::int64_t msg = static_cast<std::int64_t>(i + 1);
            const auto timed_out = timeouts.find({batch->corr, msg});
            // A message is settled by its timeout records, its value and its letters, and the
            // total must be exactly 1.
            int settled = timed_out == timeouts.end() ? 0 : timed_out->second;
            if (batch->out.values[i].has_value()) {
                EXPECT_EQ(std::any_cast<int>(batch->out.values[i]), static_cast<int>(i));
                ++settled;
                ++values;
            }
            for (const DeadLetter& letter : batch->out.dead_letters) {
                settled += letter.envelope.message_id == msg;
            }
            EXPECT_EQ(settled, 1) << batch->corr << " message " << msg;
        }
        letters += batch->out.dead_letters.size();
    }
    // Each handler call writes exactly one "ok" or "error" record; timeouts and expiries are not
    // calls.
    EXPECT_EQ(static_cast<std::size_t>(calls),
              count_status(records, "ok") + count_status(records, "error"));
    EXPECT_EQ(started_late, 0);
    EXPECT_EQ(rerun, 0);
    // The schedule exercised every way out.
    EXPECT_GT(values, 0u);
    EXPECT_GT(letters, 0u);
    EXPECT_GT(count_status(records, "timeout"), 0u);
    EXPECT_GT(count_status(records, "expired"), 0u);
}

TEST(AuditSink, WritesWhatWasQueuedBeforeCloseAndNothingAfter) {
    TempDir dir;
    // The sink must create both missing folders.
    const fs::path path = dir.path() / "a" / "b" / "audit.jsonl";
    AuditSink sink(path);
    EXPECT_EQ(threads_named("audit-writer", 1), 1);
    for (int i = 0; i < 1000; ++i) {
        // Each record carries an invalid byte and a NaN, yet read_audit below must still parse
        // every line.
        sink.emit({{"n", i}, {"text", std::string("\xff bad byte")}, {"x", std::nan("")}});
    }
    sink.close();
    // Emitted after close, so it must not appear.
    sink.emit({{"n", -1}});
    const std::vector<json::Json> records = read_audit(path);
    ASSERT_EQ(records.size(), 1000u);
    EXPECT_EQ(records.back()["n"], 999);
    // Closing ends the writer thread.
    EXPECT_EQ(threads_named("audit-writer", 0), 0);

    // With no path, the sink accepts emits and a close without a file.
    AuditSink none(std::nullopt);
    none.emit({{"n", 1}});
    none.close();
}

TEST(AuditSink, AWriterThatCannotOpenItsFileWarnsAndStops) {
    TempDir dir;
    // The path is a regular file, so the sink cannot create a folder under it.
    const fs::path blocker = dir.write("file", "not a folder");
    ::testing::internal::CaptureStderr();
    AuditSink sink(blocker / "audit.jsonl");
    sink.emit({{"n", 1}});
    sink.close();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("audit writer stopped: "),
              std::string::npos);
}

}  // namespace
}  // namespace calvadi::research
