#include "agent/tools/tool_dispatcher.h"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "agent/tools/offline_tools.h"
#include "agent/tools/research_tools.h"
#include "base/text.h"
#include "research/deep_research.h"
#include "research/orchestrator.h"

namespace calvadi::agent {
namespace {

using json::Json;

// A text argument; missing or null takes the default.
std::optional<std::string> optional_text(const Json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be text");
    return it->get<std::string>();
}

std::string text(const Json& args, const char* key, const char* fallback = "") {
    return optional_text(args, key).value_or(fallback);
}

// "k" as a whole number: missing, null, zero, false and empty text mean the default.
std::int64_t count(const Json& args) {
    const auto it = args.find("k");
    if (it == args.end() || it->is_null()) return DEFAULT_TOOL_K;
    std::optional<std::int64_t> k;
    if (it->is_number_integer()) {
        k = it->get<std::int64_t>();
    } else if (it->is_number_float() && std::isfinite(it->get<double>())) {
        k = static_cast<std::int64_t>(it->get<double>());
    } else if (it->is_boolean() && !it->get<bool>()) {
        k = 0;
    } else if (it->is_string()) {
        const std::string_view value = trim(it->get_ref<const std::string&>());
        k = value.empty() ? 0 : parse_whole_number(value);
    }
    if (!k) throw std::invalid_argument("k is not a whole number: " + it->dump());
    return *k == 0 ? DEFAULT_TOOL_K : *k;
}

// The research-enabled agent's handler: the orchestrator's whole run, plus the compact view the
// chat model is shown.
Json run_research_workflow(research::ResearchOrchestrator& orchestrator, const Json& args) {
    Json result = orchestrator.run(text(args, "condition"), text(args, "intervention"));
    result["llm_view"] = research::ResearchOrchestrator::llm_view(result);
    return result;
}

}  // namespace

ToolDispatcher::ToolDispatcher(std::shared_ptr<const emergency::EmergencyIndex> index)
    : ToolDispatcher(std::move(index), nullptr, nullptr) {}

ToolDispatcher::ToolDispatcher(std::shared_ptr<const emergency::EmergencyIndex> index,
                               std::shared_ptr<research::ResearchClient> client,
                               std::shared_ptr<research::ResearchOrchestrator> orchestrator)
    : index_(std::move(index)), client_(std::move(client)), orchestrator_(std::move(orchestrator)) {
    const emergency::EmergencyIndex* idx = index_.get();
    research::ResearchClient* online = client_.get();
    research::ResearchOrchestrator* workflow = orchestrator_.get();
    handlers_ = {
        {"emergency_lookup",
         [idx](const Json& args) {
             return emergency_lookup(idx, text(args, "need"), optional_text(args, "kind"),
                                     text(args, "location"), count(args));
         }},
        {"initiate_calvadi",
         [idx](const Json& args) { return initiate_calvadi(idx, text(args, "state", "on")); }},
        {"treatment_lookup",
         [idx](const Json& args) {
             return treatment_lookup(idx, text(args, "condition"), count(args));
         }},
        // The research components exist only once the user switches research on; without them
        // the research tools answer that research is disabled and nothing is sent.
        {"deep_research",
         [online](const Json& args) {
             if (!online) return deep_research_disabled();
             return research::deep_research(online, text(args, "condition"),
                                            text(args, "intervention"));
         }},
        {"research_workflow",
         [workflow](const Json& args) {
             if (!workflow) return research_workflow_disabled();
             return run_research_workflow(*workflow, args);
         }},
    };
}

std::vector<std::string> ToolDispatcher::names() const {
    std::vector<std::string> names;
    for (const auto& [name, handler] : handlers_) names.push_back(name);
    return names;
}

Json ToolDispatcher::dispatch(std::string_view name, const Json& args) const {
    for (const auto& [tool, handler] : handlers_) {
        if (tool != name) continue;
        try {
            if (!args.is_null() && !args.is_object())
                throw std::invalid_argument("arguments must be a JSON object");
            return handler(args.is_null() ? Json::object() : args);
        } catch (const std::exception& e) {
            return Json{{"error", tool + " failed: " + e.what()}};
        } catch (...) {
            return Json{{"error", tool + " failed: unknown error"}};
        }
    }
    return Json{{"error", "unknown tool '" + std::string(name) + "'"}};
}

}  // namespace calvadi::agent
