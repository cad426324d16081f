// The deep-research workflow for one condition (and an optional therapy of interest): plan the
// questions and searches, scrub and order them, run every search at once on the worker pool,
// rank what came back by the evidence rubric, write the cited, non-directive summary and, with the
// emergency index, find where the strongest treatments are documented as offered. One
// orchestrator serves the whole process; its pool and audit writer serve every run, and every
// query leaves through the one research client (its throttles, connection pool and scrub).
//
//   ResearchOrchestrator research(&backend, client, deidentifier, {.audit_path = audit_file});
//   Json result = research.run("asthma", "montelukast");    // findings, synthesis, audit_id, ...
//   Json digest = ResearchOrchestrator::llm_view(result);   // what the chat model is shown
//   research.close();
//
// Each run is audited under its own id: "run.start" (the scrubbed condition only), "plan.ready",
// "ranked", the facility stage's "hospitals.*", "run.done", or "run.empty" when nothing was
// searched. Safe from many threads at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/llm_backend.h"
#include "base/json_writer.h"
#include "research/audit_sink.h"
#include "research/broker.h"
#include "research/deid.h"
#include "research/research_client.h"
#include "research/treatment_facilities.h"
#include "research/worker_pool.h"

namespace calvadi::research {

using calvadi::json::Json;

inline constexpr std::size_t MAX_RUN_FINDINGS = 12;

inline constexpr std::string_view EMPTY_AFTER_SCRUB =
    "Query was empty after removing personal details.";
inline constexpr std::string_view NO_VALID_TASKS = "No valid search tasks were produced.";

struct OrchestratorOptions {
    int workers = 6;
    int retries = 1;
    double backoff_s = 0.4;
    double task_ttl_ms = 15000;
    double deadline_s = 25;  // the search batch's deadline
    std::optional<std::filesystem::path> audit_path{};  // none: runs are not audited
    // The longest one transfer runs (the client's time-out): how long `close` waits for it.
    std::chrono::milliseconds request_timeout{8000};
    // Where the strongest treatments are offered (needs the emergency index).
    bool hospital_stage = true;
    std::size_t hospital_treatments = 3;
    std::size_t hospitals_per_treatment = 5;
    double hospital_deadline_s = 40;  // per treatment batch
};

// A run's id: the first 12 hexadecimal characters of a random version-4 UUID.
std::string make_run_id();

// The pool handler of a search task (a SearchTask payload): the task's one source, asked with
// the pool's cancel flag so a batch that gave up stops the transfer. Returns std::vector<Json>.
Handler search_handler(std::shared_ptr<ResearchClient> client);

class ResearchOrchestrator {
  public:
    // `backend` may be null (the fallback plan and the themed summary) and `index` null (no
    // facility blocks); both must outlive the orchestrator. `deidentifier` is the client's own.
    ResearchOrchestrator(agent::LLMBackend* backend, std::shared_ptr<ResearchClient> client,
                         std::shared_ptr<Deidentifier> deidentifier,
                         OrchestratorOptions options = {},
                         const emergency::EmergencyIndex* index = nullptr);
    ~ResearchOrchestrator();
    ResearchOrchestrator(const ResearchOrchestrator&) = delete;
    ResearchOrchestrator& operator=(const ResearchOrchestrator&) = delete;

    // Source and network failures never fail a run: they become missing results, `errors` and
    // `dead_letters`. Throws DeidUnavailable, before anything is audited or sent, when the
    // recogniser is required and cannot be loaded.
    Json run(std::string_view condition, std::string_view intervention = {}, int k = 5);

    // {"summary", "n_findings", "audit_id"}, plus "where_offered" when there are facility blocks:
    // for each block with facilities, its treatment, first facility and number of facilities.
    static Json llm_view(const Json& result);

    // Ends the runs in flight at once: each answers with what it had, its unanswered sources
    // reported "cancelled" in "errors", and skips the facility stage. Later runs go on as usual.
    void cancel_runs();

    // Shuts the pool down and closes the audit file. Idempotent.
    void close();

    // The queues under the pool, to see what they hold: between runs only the pool's work and
    // dead-letter topics, never a finished batch's result topic.
    const Broker& broker() const { return *broker_; }

  private:
    void audit(const std::string& run_id, const char* event, Json fields);
    Json empty_run(const std::string& run_id, std::string_view condition,
                   std::string_view intervention, std::string_view reason);

    agent::LLMBackend* backend_;
    const emergency::EmergencyIndex* index_;
    std::shared_ptr<ResearchClient> client_;
    std::shared_ptr<Deidentifier> deidentifier_;
    const OrchestratorOptions options_;
    std::shared_ptr<InProcessBroker> broker_;
    std::shared_ptr<AuditSink> audit_;
    WorkerPool pool_;
};

}  // namespace calvadi::research
