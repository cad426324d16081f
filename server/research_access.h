// The research components, made the first time research is switched on and kept for the life of
// the process: the de-identifier check, the research client, the research orchestrator and the
// research-enabled agent. Their options come from the research settings once, at start; nothing
// in this file exists in a process whose research stays off, so such a process has no research
// HTTP client at all.
//
//   research::ResearchClient& client = *app.research().client;   // throws on refusal
//   if (ResearchComponents* made = app.existing_research()) { ... }   // never creates
#pragma once

#include <memory>

#include "config/config.h"
#include "research/deid.h"
#include "research/orchestrator.h"
#include "research/research_client.h"

namespace calvadi::agent {
class ResearchAgent;
}

namespace calvadi::server {

// Everything the accessor builds from the settings, in one place so a test or a benchmark can
// loosen the throttles before research is first switched on.
struct ResearchOptions {
    research::DeidOptions deid;
    research::ResearchClientOptions client;
    research::OrchestratorOptions orchestrator;
};

// The options the settings ask for: packs under the install root's data/deid, the service
// addresses and time-outs, the pool's size and deadlines, the audit file.
ResearchOptions research_options(const config::Config& config);

struct ResearchComponents {
    ResearchComponents();
    ~ResearchComponents();  // the orchestrator closes before the client goes
    ResearchComponents(const ResearchComponents&) = delete;
    ResearchComponents& operator=(const ResearchComponents&) = delete;

    std::shared_ptr<research::Deidentifier> deidentifier;
    std::shared_ptr<research::ResearchClient> client;
    std::shared_ptr<research::ResearchOrchestrator> orchestrator;
    // Shares the application's model backend; its dispatcher holds the client and orchestrator.
    std::unique_ptr<agent::ResearchAgent> agent;
};

}  // namespace calvadi::server
