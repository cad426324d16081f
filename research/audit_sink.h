// The research pool's append-only audit trail: one JSON object per line, written by one thread
// ("audit-writer") so that workers never wait on the disk. Without a path every call is a no-op.
//
//   auto sink = std::make_shared<AuditSink>(dir / "research_audit.jsonl");
//   sink->emit({{"status", "ok"}, {"corr", run_id}});   // a queue put, never a write
//   sink->close();                                      // writes what was emitted, then stops
#pragma once

#include "base/json_writer.h"

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace calvadi::research {

class AuditSink {
  public:
    // Records written per flush: one the writer waited for and up to this many less one more.
    static constexpr std::size_t BATCH = 128;

    explicit AuditSink(std::optional<std::filesystem::path> path);
    ~AuditSink();
    AuditSink(const AuditSink&) = delete;
    AuditSink& operator=(const AuditSink&) = delete;

    // Queues the record for the writer; never blocks on the disk.
    void emit(json::Json record);
    // Stops the writer after the records emitted before this call, waiting at most 2 s for it.
    void close();

    struct State;  // shared with the writer thread, which may outlive a close that gave up

  private:
    std::shared_ptr<State> state_;
    std::thread writer_;
    std::future<void> writer_done_;
};

}  // namespace calvadi::research
