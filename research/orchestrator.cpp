/*
 * Runs one research request end to end: it scrubs the condition and intervention, has the planner
 * propose search tasks, runs them as one batch on the worker pool, then merges, ranks and
 * synthesises the results and may add hospital blocks. Each stage writes an audit record tagged
 * with a random run id under "corr". Tasks that failed or were cancelled appear under "errors"
 * instead of aborting the run. A run with nothing to search returns early with the same main keys.
 * llm_view reduces a finished result to the few fields a model is shown.
 */
#include "research/orchestrator.h"

#include <sodium.h>

#include <any>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "agent/tools/disclaimers.h"
#include "research/evidence_ranking.h"
#include "research/planner.h"
#include "research/synthesis.h"

namespace calvadi::research {
namespace {

// Only the source, facet and query of each task are written out, for the audit and the result; k
// and the intervention are left out.
Json task_list(const std::vector<SearchTask>& tasks) {
    Json list = Json::array();
    for (const SearchTask& task : tasks) {
        list.push_back(Json{{"source", task.source}, {"facet", task.facet}, {"query", task.query}});
    }
    return list;
}

Json text_list(const std::vector<std::string>& texts) {
    Json list = Json::array();
    for (const std::string& text : texts) list.push_back(text);
    return list;
}

// A source's citable id: PMID, else DOI, else trial id.
std::string source_id(const SourceEntry& source) {
    if (!source.pmid.empty()) return source.pmid;
    if (!source.doi.empty()) return source.doi;
    return source.nct_id;
}

}  // namespace

// Draws 16 bytes from libsodium and hex-encodes them in lower case, but returns only the first 12
// hex digits, which come from bytes 0 to 5. It throws when libsodium cannot be initialised.
std::string make_run_id() {
    if (sodium_init() < 0) throw std::runtime_error("secure random source unavailable");
    std::array<unsigned char, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::array<char, 2 * 16 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    return std::string(hex.data(), 12);
}

// The payload must hold a SearchTask, or any_cast throws. The handler passes the pool's cancel
// flag on to the client. run later casts each value to std::vector<Json>, so search_source must
// return exactly that type.
Handler search_handler(std::shared_ptr<ResearchClient> client) {
    return [client = std::move(client)](const std::any& payload,
                                        const std::atomic<bool>& cancel) -> std::any {
        const auto& task = std::any_cast<const SearchTask&>(payload);
        return client->search_source(task.source, task.query, task.intervention, task.k, &cancel);
    };
}

// These initialisers read options_, broker_ and audit_, so those members must be declared before
// audit_ and pool_, because members are initialised in declaration order.
ResearchOrchestrator::ResearchOrchestrator(agent::LLMBackend* backend,
                                           std::shared_ptr<ResearchClient> client,
                                           std::shared_ptr<Deidentifier> deidentifier,
                                           OrchestratorOptions options,
                                           const emergency::EmergencyIndex* index)
    : backend_(backend),
      index_(index),
      client_(std::move(client)),
      deidentifier_(std::move(deidentifier)),
      options_(std::move(options)),
      broker_(std::make_shared<InProcessBroker>()),
      audit_(std::make_shared<AuditSink>(options_.audit_path)),
      pool_(broker_, options_.workers, audit_, options_.request_timeout) {}

ResearchOrchestrator::~ResearchOrchestrator() { close(); }

void ResearchOrchestrator::cancel_runs() { pool_.cancel_batches(); }

// The pool shuts down before the audit sink closes, so no worker can emit into a closed sink.
void ResearchOrchestrator::close() {
    pool_.shutdown();
    audit_->close();
}

// The fields are copied over "corr" and "event", so a field with either name would replace them.
void ResearchOrchestrator::audit(const std::string& run_id, const char* event, Json fields) {
    Json record{{"corr", run_id}, {"event", event}};
    for (auto& [key, value] : fields.items()) record[key] = std::move(value);
    audit_->emit(std::move(record));
}

// Returns the main keys of a full result, with the reason as the body and an empty plan, so
// callers read one shape. The "hospitals" keys are absent.
Json ResearchOrchestrator::empty_run(const std::string& run_id, std::string_view condition,
                                     std::string_view intervention, std::string_view reason) {
    audit(run_id, "run.empty", {{"reason", reason}});
    return Json{
        {"enabled", true},
        {"condition", condition},
        {"intervention", intervention},
        {"plan",
         {{"source", "none"}, {"questions", Json::array()}, {"tasks", Json::array()}}},
        {"questions", Json::array()},
        {"findings", Json::array()},
        {"synthesis", std::string(reason) + " " + agent::RESEARCH_DISCLAIMER},
        {"header", ""},
        {"body", reason},
        {"sources", Json::array()},
        {"method", "empty"},
        {"audit_id", run_id},
        {"errors", Json::object()},
        {"dead_letters", 0},
        {"disclaimer", agent::RESEARCH_DISCLAIMER},
    };
}

Json ResearchOrchestrator::run(std::string_view condition, std::string_view intervention, int k) {
    const std::string run_id = make_run_id();
    const double start_ms = now_ms();

    // Only scrubbed text is audited or searched; the local model and the summary see the
    // caller's words, and whatever the model proposes is scrubbed again below. Without the
    // recogniser the scrub would pass names through, so the run stops before anything is kept.
    deidentifier_->require();
    const std::string scrubbed_condition = deidentifier_->_sanitize_query(condition);
    const std::string scrubbed_intervention = deidentifier_->_sanitize_query(intervention);
    audit(run_id, "run.start",
          {{"condition", scrubbed_condition}, {"intervention", scrubbed_intervention}});
    // The start is already audited, so an empty run still leaves a trail under its id.
    if (scrubbed_condition.empty()) {
        return empty_run(run_id, condition, intervention, EMPTY_AFTER_SCRUB);
    }

    const Plan plan = Planner(backend_).plan(condition, intervention);
    std::vector<SearchTask> tasks = interpret(plan.tasks, *deidentifier_);
    // Every task gets the caller's k, whatever the planner chose.
    for (SearchTask& task : tasks) task.k = k;
    audit(run_id, "plan.ready",
          {{"plan_source", plan.source},
           {"n_questions", plan.questions.size()},
           {"tasks", task_list(tasks)}});
    if (tasks.empty()) return empty_run(run_id, condition, intervention, NO_VALID_TASKS);

    // Payloads keep the task order, so outcome.values[i] answers tasks[i]; the cancel loop below
    // relies on this.
    std::vector<std::any> payloads(tasks.begin(), tasks.end());
    BatchOutcome outcome = pool_.run_batch("search", search_handler(client_), std::move(payloads),
                                           run_id,
                                           {.retries = options_.retries,
                                            .backoff_s = options_.backoff_s,
                                            .ttl_ms = options_.task_ttl_ms,
                                            .deadline_s = options_.deadline_s});

    Json errors = Json::object();
    for (const DeadLetter& letter : outcome.dead_letters) {
        // Entries are keyed by reason with the task type as the value, so two dead letters with
        // the same reason collapse into one entry.
        errors[letter.reason.empty() ? "failed" : letter.reason] = letter.envelope.task_type;
    }
    if (outcome.cancelled) {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            // After a cancel, each task with no value is marked "cancelled" under its source,
            // unless that source already has an entry. For example, with values [list, empty] and
            // "pubmed" as task 1's source, errors gets "pubmed": "cancelled".
            const bool answered = i < outcome.values.size() && outcome.values[i].has_value();
            if (!answered && !errors.contains(tasks[i].source)) {
                errors[tasks[i].source] = "cancelled";
            }
        }
    }

    std::vector<std::optional<std::vector<Json>>> lists;
    for (std::any& value : outcome.values) {
        // Unanswered tasks are skipped here, so no missing list reaches merge_and_rank. A value of
        // any other type would make the any_cast throw.
        if (!value.has_value()) continue;
        lists.emplace_back(std::any_cast<std::vector<Json>&&>(std::move(value)));
    }
    std::vector<Json> ranked = merge_and_rank(lists);
    audit(run_id, "ranked",
          {{"n_results", ranked.size()}, {"n_dead", outcome.dead_letters.size()}});

    const SynthesisResult synthesis =
        synthesize(condition, intervention, ranked, backend_, plan.questions);

    // Best-effort: never fails the run, and gives no blocks without the index or when disabled.
    const std::vector<Json> blocks = hospital_blocks(
        pool_, client_, index_, ranked, scrubbed_intervention, run_id, audit_.get(),
        {.enabled = options_.hospital_stage && !outcome.cancelled,
         .treatments = options_.hospital_treatments,
         .per_treatment = options_.hospitals_per_treatment,
         .deadline_s = options_.hospital_deadline_s,
         .retries = options_.retries,
         .backoff_s = options_.backoff_s,
         .ttl_ms = options_.task_ttl_ms});

    Json findings = Json::array();
    // The findings are moved out of `ranked` only after synthesize and hospital_blocks have read
    // it; moving earlier would hand them moved-from records. Only the first MAX_RUN_FINDINGS are
    // kept.
    for (std::size_t i = 0; i < ranked.size() && i < MAX_RUN_FINDINGS; ++i) {
        findings.push_back(std::move(ranked[i]));
    }
    Json sources = Json::array();
    Json source_ids = Json::array();
    // The audit gets only the ids, not titles or text.
    for (const SourceEntry& source : synthesis.sources) {
        sources.push_back(to_json(source));
        source_ids.push_back(source_id(source));
    }
    audit(run_id, "run.done",
          {{"method", synthesis.method},
           {"grounded", synthesis.grounded},
           {"ms", std::round((now_ms() - start_ms) * 10) / 10},
           {"source_ids", source_ids}});

    return Json{
        {"enabled", true},
        {"hospitals", blocks},
        {"hospital_disclaimer", blocks.empty() ? "" : agent::HOSPITAL_DISCLAIMER},
        {"condition", condition},
        {"intervention", intervention},
        {"plan",
         {{"source", plan.source},
          {"questions", text_list(plan.questions)},
          {"tasks", task_list(tasks)}}},
        {"questions", text_list(plan.questions)},
        {"findings", std::move(findings)},
        {"synthesis", synthesis.summary},
        {"header", synthesis.header},
        {"body", synthesis.body},
        {"sources", std::move(sources)},
        {"method", synthesis.method},
        {"audit_id", run_id},
        {"errors", std::move(errors)},
        {"dead_letters", outcome.dead_letters.size()},
        {"disclaimer", agent::RESEARCH_DISCLAIMER},
    };
}

// Missing keys fall back to defaults. Blocks with no hospitals are skipped, and "n" counts that
// block's hospitals while "top" is the first one's name. If every block is empty, "where_offered"
// is still set, as an empty array.
Json ResearchOrchestrator::llm_view(const Json& result) {
    Json view{{"summary", result.value("synthesis", "")},
              {"n_findings", result.contains("findings") ? result["findings"].size() : 0},
              {"audit_id", result.value("audit_id", "")}};
    const auto blocks = result.find("hospitals");
    if (blocks == result.end() || !blocks->is_array() || blocks->empty()) return view;
    Json where = Json::array();
    for (const Json& block : *blocks) {
        const auto hospitals = block.find("hospitals");
        if (hospitals == block.end() || !hospitals->is_array() || hospitals->empty()) continue;
        where.push_back(Json{{"treatment", block.value("treatment", "")},
                             {"top", hospitals->front().value("name", "")},
                             {"n", hospitals->size()}});
    }
    view["where_offered"] = std::move(where);
    return view;
}

}  // namespace calvadi::research
