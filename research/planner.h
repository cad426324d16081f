// Planning a research run: the questions a treatment review asks of one condition (standard of
// care, efficacy, harms, investigational, off-label, evidence gaps, and the therapy of interest),
// and the search tasks that serve them. The local model may propose the tasks; when it is missing
// or its reply does not parse, a fixed template plan takes over, so a run never depends on it.
//
// `interpret` is the gate between any plan and the network: it scrubs every query through the
// keyword reducer, admits only the literature sources, drops duplicates and orders by priority.
//
//   Plan plan = Planner(&backend).plan("asthma", "montelukast");
//   std::vector<SearchTask> tasks = interpret(plan.tasks, deid);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm_backend.h"

namespace calvadi::research {

class Deidentifier;

inline constexpr std::size_t MAX_PLAN_TASKS = 8;
inline constexpr int PLANNER_MAX_TOKENS = 384;
inline constexpr double PLANNER_TEMPERATURE = 0.1;

// One outbound search for one source and one facet of the question.
struct SearchTask {
    std::string source;  // "pubmed", "europepmc" or "trials"
    std::string query;   // keyword query
    std::string facet;   // "standard_of_care", "efficacy", ... or any other key
    std::string intervention;
    int k = 5;           // results wanted
    int priority = 5;    // lower runs first

    bool operator==(const SearchTask&) const = default;
};

struct Plan {
    std::string condition;     // as the caller gave them
    std::string intervention;
    std::vector<std::string> questions;
    std::vector<SearchTask> tasks;  // at most MAX_PLAN_TASKS
    std::string source;        // "llm" or "fallback"
};

// The system message that asks the model for a JSON array of tasks.
extern const std::string_view PLANNER_INSTRUCTION;

// Priority of a model-proposed task of `facet`: 1 to 4 for the known facets, else 5.
int facet_priority(std::string_view facet);

class Planner {
  public:
    // `backend` may be null; it must outlive the planner.
    explicit Planner(agent::LLMBackend* backend) : backend_(backend) {}

    // Never throws: any model failure or unusable reply gives the fallback plan.
    Plan plan(std::string_view condition, std::string_view intervention = {}) const;

  private:
    agent::LLMBackend* backend_;
};

// The questions of a review of `condition` (and `intervention` when not blank).
std::vector<std::string> plan_questions(std::string_view condition, std::string_view intervention);

// The template plan's tasks.
std::vector<SearchTask> fallback_tasks(std::string_view condition, std::string_view intervention);

// Tasks from a model reply: the JSON array between its first "[" and last "]"; none when there
// is no such array.
std::vector<SearchTask> parse_model_tasks(std::string_view reply, std::string_view intervention);

// Cleaned tasks in priority order (stable): unknown sources dropped, query and intervention
// scrubbed by `deid`, empty queries and repeated (source, query, facet) dropped, k clamped to
// 1..10 and a zero k or priority made 5. Never throws.
std::vector<SearchTask> interpret(const std::vector<SearchTask>& tasks, Deidentifier& deid);

}  // namespace calvadi::research
