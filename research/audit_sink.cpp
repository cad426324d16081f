#include "research/audit_sink.h"

#include "base/log.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace calvadi::research {

struct AuditSink::State {
    std::mutex mutex;  // guards `queue` and `accepting`
    std::condition_variable ready;
    std::deque<std::optional<json::Json>> queue;  // nullopt: the stop marker
    bool accepting = false;  // false without a path, after `close`, or once the writer failed
};

namespace {

// Takes the next records, waiting for the first: at most BATCH of them. `stop` is set when the
// stop marker came up, which ends the writer after these records.
std::vector<json::Json> next_batch(AuditSink::State& state, bool& stop) {
    std::unique_lock lock(state.mutex);
    state.ready.wait(lock, [&] { return !state.queue.empty(); });
    std::vector<json::Json> batch;
    while (!state.queue.empty() && batch.size() < AuditSink::BATCH) {
        std::optional<json::Json> record = std::move(state.queue.front());
        state.queue.pop_front();
        if (!record) {
            stop = true;
            break;
        }
        batch.push_back(std::move(*record));
    }
    return batch;
}

void write_records(AuditSink::State& state, const std::filesystem::path& path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (!out) throw std::runtime_error("cannot open " + path.string());
    bool stop = false;
    while (!stop) {
        std::string lines;
        for (const json::Json& record : next_batch(state, stop)) {
            lines += json::write_utf8(record);
            lines += '\n';
        }
        out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
}

void run_writer(const std::shared_ptr<AuditSink::State>& state, const std::filesystem::path& path,
                std::promise<void> done) {
    pthread_setname_np(pthread_self(), "audit-writer");
    try {
        write_records(*state, path);
    } catch (const std::exception& e) {
        log_warning(std::string("audit writer stopped: ") + e.what());
        std::lock_guard lock(state->mutex);
        state->accepting = false;
        state->queue.clear();
    }
    done.set_value();
}

}  // namespace

AuditSink::AuditSink(std::optional<std::filesystem::path> path)
    : state_(std::make_shared<State>()) {
    if (!path) return;
    state_->accepting = true;
    std::promise<void> done;
    writer_done_ = done.get_future();
    writer_ = std::thread(run_writer, state_, std::move(*path), std::move(done));
}

AuditSink::~AuditSink() { close(); }

void AuditSink::emit(json::Json record) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->accepting) return;
        state_->queue.emplace_back(std::move(record));
    }
    state_->ready.notify_one();
}

void AuditSink::close() {
    if (!writer_.joinable()) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->accepting = false;
        state_->queue.emplace_back(std::nullopt);
    }
    state_->ready.notify_one();
    // A writer stuck on a slow disk is left to finish on its own: it holds its own state.
    if (writer_done_.wait_for(std::chrono::seconds(2)) == std::future_status::ready) {
        writer_.join();
    } else {
        log_warning("audit writer did not stop within 2 s");
        writer_.detach();
    }
}

}  // namespace calvadi::research
