#include "server/research_access.h"

#include <algorithm>

#include "agent/research_agent.h"
#include "base/log.h"
#include "server/app.h"

namespace calvadi::server {
namespace {

int at_least_one(std::int64_t value) { return static_cast<int>(std::max<std::int64_t>(value, 1)); }

}  // namespace

ResearchOptions research_options(const config::Config& config) {
    const config::ResearchSettings& r = config.research;
    ResearchOptions options;
    options.deid = {.ner_enabled = r.deid_ner_enabled,
                    .model = r.deid_model,
                    .packs_dir = config.paths.root / "data" / "deid"};
    options.client = {.pubmed_base = r.pubmed_base,
                      .europepmc_base = r.europepmc_base,
                      .ctgov_base = r.ctgov_base,
                      .gdelt_base = r.gdelt_base,
                      .timeout_s = r.timeout_s,
                      .ncbi_email = r.ncbi_email,
                      .gdelt_interval_s = r.gdelt_interval_s};
    options.orchestrator = {
        .workers = at_least_one(r.workers),
        .retries = static_cast<int>(std::max<std::int64_t>(r.retries, 0)),
        .backoff_s = r.backoff_s,
        .task_ttl_ms = r.ttl_ms,
        .deadline_s = r.deadline_s,
        .audit_path = config.paths.research_audit,
        .request_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(r.timeout_s * 1000)),
        .hospital_stage = r.hospitals,
        .hospital_treatments = static_cast<std::size_t>(at_least_one(r.hosp_treatments)),
        .hospitals_per_treatment = static_cast<std::size_t>(at_least_one(r.hosp_per_tx)),
        .hospital_deadline_s = r.hosp_deadline_s};
    return options;
}

ResearchComponents::ResearchComponents() = default;

ResearchComponents::~ResearchComponents() {
    agent.reset();
    if (orchestrator) orchestrator->close();
}

ResearchComponents& App::research() {
    std::lock_guard lock(research_mutex_);
    if (research_) return *research_;
    // Built aside and kept only once every part stands, so a failure leaves nothing behind.
    auto made = std::make_unique<ResearchComponents>();
    made->deidentifier = std::make_shared<research::Deidentifier>(research_options.deid);
    made->deidentifier->require();
    made->client =
        std::make_shared<research::ResearchClient>(research_options.client, made->deidentifier);
    made->orchestrator = std::make_shared<research::ResearchOrchestrator>(
        llm.get(), made->client, made->deidentifier, research_options.orchestrator,
        emergency_index.get());
    made->agent = std::make_unique<agent::ResearchAgent>(*llm, emergency_index, made->client,
                                                         made->orchestrator,
                                                         agent::agent_limits(config.agent));
    research_ = std::move(made);
    log_info("online research components created (deep_research + research_workflow available)");
    return *research_;
}

ResearchComponents* App::existing_research() {
    std::lock_guard lock(research_mutex_);
    return research_.get();
}

}  // namespace calvadi::server
