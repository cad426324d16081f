/*
 * Turns a condition and an optional therapy into a research plan: the questions it asks (one per
 * facet, plus one for the therapy) and the search tasks that answer them. Planner::plan asks the
 * model for tasks when a backend is available and falls back to a fixed list when the model throws
 * or yields nothing usable. interpret then scrubs each query through the deidentifier, drops
 * duplicates and orders the tasks by facet priority. The facet table supplies both the question
 * wording and the priority a model task receives.
 */
#include "research/planner.h"

#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <tuple>
#include <utility>

#include "agent/hermes_format.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/text.h"
#include "research/deid.h"

namespace calvadi::research {

using calvadi::json::Json;

// The sources and facets named here match known_source and the facet table: a task naming any
// other source is dropped, and any other facet gets priority 5.
const std::string_view PLANNER_INSTRUCTION =
    "You are a medical research planner. For the given condition, output ONLY a JSON array (no "
    "prose) of 5-8 search tasks that together cover: standard of care, efficacy (systematic "
    "reviews/RCTs), harms/safety, investigational trials, off-label/adjunctive options, and "
    "evidence gaps. Each element: {\"source\": \"pubmed\"|\"europepmc\"|\"trials\", \"query\": "
    "\"<generic keyword query, NO patient details>\", \"facet\": \"<one of "
    "standard_of_care|efficacy|harms|investigational|off_label|evidence_gaps>\"}. Use \"trials\" "
    "for the investigational task. Keep queries short and clinical.";

namespace {

struct FacetRow {
    std::string_view key;
    std::string_view phrase;  // as the question asks it
    int priority;             // of a model-proposed task
};

// Table order fixes the order of the questions. A lower priority runs earlier once interpret has
// sorted the tasks.
constexpr std::array<FacetRow, 6> FACETS{{
    {"standard_of_care", "guideline-recommended first-line treatments", 1},
    {"efficacy", "efficacy from systematic reviews and randomized trials", 2},
    {"harms", "harms, adverse effects, and contraindications", 2},
    {"investigational", "investigational or emerging therapies in clinical trials", 3},
    {"off_label", "off-label or adjunctive options with supporting evidence", 4},
    {"evidence_gaps", "where the evidence is weak, conflicting, or preliminary", 4},
}};

// Matching is exact, so callers lower-case the source first. A task with any other source is
// dropped both when parsing and in interpret.
bool known_source(std::string_view source) {
    return source == "pubmed" || source == "europepmc" || source == "trials";
}

// A member of a model's task as text: a number or a flag becomes its JSON text.
std::string member_text(const Json& element, const char* key, std::string_view fallback = {}) {
    // A missing or null member yields the fallback. A non-string such as 42 becomes its JSON text,
    // "42".
    const auto it = element.find(key);
    if (it == element.end() || it->is_null()) return std::string(fallback);
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::vector<SearchTask> model_tasks(agent::LLMBackend& backend, std::string_view condition,
                                    std::string_view intervention) {
    std::string user = "Condition: " + std::string(condition);
    if (!intervention.empty()) user += "\nTherapy of interest: " + std::string(intervention);
    const std::string prompt =
        agent::render_chatml({{"system", std::string(PLANNER_INSTRUCTION)}, {"user", user}});
    // Any exception from generation or parsing ends in an empty list, which plan takes as the
    // signal to use the fallback tasks.
    try {
        return parse_model_tasks(backend.generate(prompt, {std::string(agent::IM_END)},
                                                  PLANNER_MAX_TOKENS, PLANNER_TEMPERATURE),
                                 intervention);
    } catch (const std::exception& e) {
        log_warning(std::string("planner LLM failed (") + e.what() + ") — using fallback plan");
    } catch (...) {
        log_warning("planner LLM failed (unknown error) — using fallback plan");
    }
    return {};
}

}  // namespace

int facet_priority(std::string_view facet) {
    for (const FacetRow& row : FACETS) {
        if (row.key == facet) return row.priority;
    }
    // An unknown facet sorts after every known one.
    return 5;
}

std::vector<std::string> plan_questions(std::string_view condition, std::string_view intervention) {
    // A blank condition reads "the condition". With "asthma" and "montelukast" this gives six
    // facet questions plus a seventh on montelukast.
    const std::string c = trim(condition).empty() ? "the condition" : std::string(trim(condition));
    std::vector<std::string> questions;
    for (const FacetRow& row : FACETS) {
        questions.push_back("What are the " + std::string(row.phrase) + " for " + c + "?");
    }
    if (!trim(intervention).empty()) {
        questions.push_back("What evidence supports or refutes " + std::string(intervention) +
                            " for " + c + ", and at what evidence level?");
    }
    return questions;
}

std::vector<SearchTask> fallback_tasks(std::string_view condition, std::string_view intervention) {
    const std::string c(trim(condition));
    const std::string iv(trim(intervention));
    // Every fallback task carries the trimmed therapy and asks for 5 results.
    auto task = [&](const char* source, std::string query, const char* facet, int priority) {
        return SearchTask{source, std::move(query), facet, iv, 5, priority};
    };
    std::vector<SearchTask> tasks = {
        task("pubmed", c + " treatment systematic review meta-analysis", "efficacy", 1),
        task("pubmed", c + " clinical practice guideline first-line", "standard_of_care", 1),
        task("europepmc", c + " treatment adverse effects safety", "harms", 2),
        task("trials", c, "investigational", 3),
        task("europepmc", c + " randomized controlled trial efficacy", "efficacy", 2),
        task("pubmed", c + " off-label adjunctive therapy", "off_label", 4),
    };
    if (!iv.empty()) {
        // The therapy task goes third at priority 1. The list then has seven tasks with priorities
        // 1,1,1,2,3,2,4.
        tasks.insert(tasks.begin() + 2,
                     task("pubmed", c + " " + iv + " efficacy safety", "efficacy", 1));
    }
    return tasks;
}

std::vector<SearchTask> parse_model_tasks(std::string_view reply, std::string_view intervention) {
    // Only the text from the first '[' to the last ']' is parsed, so prose around the array is
    // ignored. A missing bracket gives no tasks.
    const std::size_t open = reply.find('[');
    const std::size_t close = reply.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return {};
    }
    Json parsed;
    try {
        parsed = json::parse_lenient(reply.substr(open, close - open + 1));
    } catch (const std::exception&) {
        return {};
    }
    std::vector<SearchTask> tasks;
    if (!parsed.is_array()) return tasks;
    for (const Json& element : parsed) {
        if (!element.is_object()) continue;
        SearchTask task;
        task.source = to_lower(trim(member_text(element, "source")));
        task.query = std::string(trim(member_text(element, "query")));
        // A task without a facet counts as efficacy. For example, {"source":"PubMed
        // ","query":"asthma biologics"} becomes a pubmed task with priority 2.
        task.facet = to_lower(trim(member_text(element, "facet", "efficacy")));
        if (!known_source(task.source) || task.query.empty()) continue;
        task.intervention = std::string(intervention);
        task.priority = facet_priority(task.facet);
        tasks.push_back(std::move(task));
    }
    return tasks;
}

Plan Planner::plan(std::string_view condition, std::string_view intervention) const {
    Plan plan{std::string(condition), std::string(intervention),
              plan_questions(condition, intervention), {}, "fallback"};
    const std::string_view iv = trim(intervention);
    // The therapy is trimmed before it reaches the prompt and the model tasks.
    if (backend_ != nullptr && backend_->available()) {
        plan.tasks = model_tasks(*backend_, condition, iv);
    }
    if (plan.tasks.empty()) {
        plan.tasks = fallback_tasks(condition, intervention);
    } else {
        plan.source = "llm";
    }
    // The cut keeps the first tasks in list order, before interpret sorts them, so a later
    // high-priority task can be lost.
    if (plan.tasks.size() > MAX_PLAN_TASKS) plan.tasks.resize(MAX_PLAN_TASKS);
    return plan;
}

std::vector<SearchTask> interpret(const std::vector<SearchTask>& tasks, Deidentifier& deid) {
    std::vector<SearchTask> cleaned;
    // The key uses the scrubbed query, so two queries that scrub to the same text under the same
    // source and facet collapse into the first.
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (const SearchTask& task : tasks) {
        if (!known_source(task.source)) continue;
        std::string query = deid._sanitize_query(task.query);
        if (query.empty()) continue;
        if (!seen.emplace(task.source, query, task.facet).second) continue;
        // A k of 0 becomes 5 and any other k is clamped to 1..10, so 25 becomes 10. A priority of
        // 0 becomes 5.
        SearchTask clean{task.source, std::move(query), task.facet,
                         task.intervention.empty() ? std::string()
                                                   : deid._sanitize_query(task.intervention),
                         task.k == 0 ? 5 : std::clamp(task.k, 1, 10),
                         task.priority == 0 ? 5 : task.priority};
        cleaned.push_back(std::move(clean));
    }
    // The sort is stable, so equal priorities keep plan order. The seven fallback tasks run as the
    // three priority-1 tasks, then harms, then the randomized-trial search, then trials, then
    // off-label.
    std::stable_sort(cleaned.begin(), cleaned.end(),
                     [](const SearchTask& a, const SearchTask& b) { return a.priority < b.priority; });
    return cleaned;
}

}  // namespace calvadi::research
