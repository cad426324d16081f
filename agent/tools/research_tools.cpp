#include "agent/tools/research_tools.h"

namespace calvadi::agent {

json::Json deep_research_disabled() {
    return json::Json{{"summary",
                       "Online research mode is disabled on this device/session. Use "
                       "treatment_lookup for offline guidance."},
                      {"error", "research_disabled"},
                      {"results", json::Json::array()}};
}

json::Json research_workflow_disabled() {
    return json::Json{{"summary",
                       "Online research is disabled. Enable it in Settings to run the "
                       "deep-research workflow."},
                      {"error", "research_disabled"},
                      {"findings", json::Json::array()}};
}

}  // namespace calvadi::agent
