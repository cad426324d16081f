// The research planner: the template plan without a model, which model replies give a plan of
// their own and which fall back, and the interpreter that gates every task before the network.
#include "research/planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/hermes_format.h"
#include "research/deid.h"
#include "support/scripted_backend/scripted_backend.h"

namespace calvadi::research {
namespace {

using testing::ScriptedBackend;

// Projects one string field of each task through a pointer to member, such as
// `&SearchTask::facet`.
std::vector<std::string> column(const std::vector<SearchTask>& tasks,
                                std::string SearchTask::*field) {
    std::vector<std::string> out;
    for (const SearchTask& t : tasks) out.push_back(t.*field);
    return out;
}

// Priorities in task order, to check how the interpreter orders its output.
std::vector<int> priorities(const std::vector<SearchTask>& tasks) {
    std::vector<int> out;
    for (const SearchTask& t : tasks) out.push_back(t.priority);
    return out;
}

TEST(Planner, WithoutAModelTheTemplatePlanIsUsed) {
    ScriptedBackend unavailable;
    unavailable.set_available(false);
    // A null backend and an unavailable one must both give the template plan.
    for (agent::LLMBackend* backend : {static_cast<agent::LLMBackend*>(nullptr),
                                       static_cast<agent::LLMBackend*>(&unavailable)}) {
        // The plan keeps the condition as given, but the queries are built from its trimmed form
        // "asthma"; each task has k 5 and a priority.
        const Plan plan = Planner(backend).plan(" asthma ");
        EXPECT_EQ(plan.source, "fallback");
        EXPECT_EQ(plan.condition, " asthma ");
        EXPECT_EQ(plan.tasks,
                  (std::vector<SearchTask>{
                      {"pubmed", "asthma treatment systematic review meta-analysis", "efficacy", "", 5, 1},
                      {"pubmed", "asthma clinical practice guideline first-line", "standard_of_care", "", 5, 1},
                      {"europepmc", "asthma treatment adverse effects safety", "harms", "", 5, 2},
                      {"trials", "asthma", "investigational", "", 5, 3},
                      {"europepmc", "asthma randomized controlled trial efficacy", "efficacy", "", 5, 2},
                      {"pubmed", "asthma off-label adjunctive therapy", "off_label", "", 5, 4}}));
        EXPECT_EQ(plan.questions,
                  (std::vector<std::string>{
                      "What are the guideline-recommended first-line treatments for asthma?",
                      "What are the efficacy from systematic reviews and randomized trials for asthma?",
                      "What are the harms, adverse effects, and contraindications for asthma?",
                      "What are the investigational or emerging therapies in clinical trials for asthma?",
                      "What are the off-label or adjunctive options with supporting evidence for asthma?",
                      "What are the where the evidence is weak, conflicting, or preliminary for asthma?"}));
    }
    // An unavailable backend is never asked.
    EXPECT_EQ(unavailable.calls(), 0u);

    // The intervention is trimmed in every task, and its own efficacy task is inserted as the
    // third of seven.
    const Plan with_iv = Planner(nullptr).plan("asthma", " montelukast ");
    ASSERT_EQ(with_iv.tasks.size(), 7u);
    EXPECT_EQ(with_iv.tasks[2],
              (SearchTask{"pubmed", "asthma montelukast efficacy safety", "efficacy", "montelukast", 5, 1}));
    EXPECT_EQ(with_iv.tasks[3].facet, "harms");
    for (const SearchTask& t : with_iv.tasks) EXPECT_EQ(t.intervention, "montelukast");
    ASSERT_EQ(with_iv.questions.size(), 7u);
    EXPECT_EQ(with_iv.questions[6],
              "What evidence supports or refutes  montelukast  for asthma, and at what evidence "
              "level?");
    // An empty condition is worded as "the condition" in the questions.
    EXPECT_EQ(Planner(nullptr).plan("").questions[0],
              "What are the guideline-recommended first-line treatments for the condition?");
}

TEST(Planner, ModelRepliesGiveTheirOwnTasksOrFallBack) {
    // Builds one task object as JSON text from its three fields.
    auto task = [](const char* source, const char* query, const char* facet) {
        return std::string(R"({"source": ")") + source + R"(", "query": ")" + query +
               R"(", "facet": ")" + facet + R"("})";
    };
    // Eleven well-formed tasks, to show that the plan keeps only eight of them.
    std::string eleven = "[";
    for (int i = 0; i < 11; ++i) {
        eleven += (i ? ", " : "") + task("pubmed", ("asthma q" + std::to_string(i)).c_str(), "efficacy");
    }
    eleven += "]";
    struct Case {
        const char* name;
        ScriptedBackend::Reply reply;
        std::string source;
        std::vector<SearchTask> tasks;  // for an llm plan
    };
    // Every reply is planned with the condition "asthma" and the intervention " montelukast";
    // model tasks get the trimmed intervention, k 5 and the priority the planner assigns. Elements
    // that are not objects (7, "x") are ignored, fields are trimmed and lower-cased, an unknown
    // facet is kept and a missing one becomes efficacy; a single object, a reply without brackets,
    // broken JSON, no usable element or a failed call each fall back.
    const std::vector<Case> cases = {
        {"prose around the array",
         ScriptedBackend::Reply::say("Here is the plan:\n[" + task("trials", "asthma", "investigational") +
                                     ",\n " + task("europepmc", "asthma ICS", "harms") + "]\nDone."),
         "llm",
         {{"trials", "asthma", "investigational", "montelukast", 5, 3},
          {"europepmc", "asthma ICS", "harms", "montelukast", 5, 2}}},
        {"source medline dropped, text trimmed and lowered",
         ScriptedBackend::Reply::say("[" + task("medline", "asthma", "efficacy") + ", " +
                                     R"({"source": " PubMed ", "query": "  asthma steroids ", "facet": " Standard_Of_Care"}, 7, "x"])"),
         "llm",
         {{"pubmed", "asthma steroids", "standard_of_care", "montelukast", 5, 1}}},
        {"facet foo kept, missing facet is efficacy",
         ScriptedBackend::Reply::say("[" + task("pubmed", "asthma", "foo") +
                                     R"(, {"source": "trials", "query": "asthma"}])"),
         "llm",
         {{"pubmed", "asthma", "foo", "montelukast", 5, 5},
          {"trials", "asthma", "efficacy", "montelukast", 5, 2}}},
        {"an object only", ScriptedBackend::Reply::say(task("pubmed", "asthma", "efficacy")),
         "fallback", {}},
        {"no brackets", ScriptedBackend::Reply::say("I cannot plan this."), "fallback", {}},
        {"broken json", ScriptedBackend::Reply::say("[{\"source\": \"pubmed\",]"), "fallback", {}},
        {"no usable element", ScriptedBackend::Reply::say("[" + task("pubmed", " ", "efficacy") + "]"),
         "fallback", {}},
        {"model fails", ScriptedBackend::Reply::fail("worker died"), "fallback", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend model;
        model.push(c.reply);
        const Plan plan = Planner(&model).plan("asthma", " montelukast");
        EXPECT_EQ(plan.source, c.source);
        // A fallback is compared with the template tasks built from the trimmed intervention.
        EXPECT_EQ(plan.tasks, c.source == "llm" ? c.tasks : fallback_tasks("asthma", "montelukast"));
        // Even a model's plan carries the seven template questions.
        EXPECT_EQ(plan.questions.size(), 7u);
        // Exactly one prompt whatever the reply, so a bad or failed reply is not retried.
        ASSERT_EQ(model.prompts().size(), 1u);
        const ScriptedBackend::Prompt p = model.prompts()[0];
        // The user turn names the condition and, on a second line, the trimmed intervention.
        EXPECT_EQ(p.text, agent::render_chatml({{"system", std::string(PLANNER_INSTRUCTION)},
                                                {"user", "Condition: asthma\nTherapy of interest: montelukast"}}));
        EXPECT_EQ(p.stop, std::vector<std::string>{std::string(agent::IM_END)});
        EXPECT_EQ(p.max_tokens, 384);
    }

    ScriptedBackend model;
    model.push(eleven);
    const Plan plan = Planner(&model).plan("asthma");
    EXPECT_EQ(plan.source, "llm");
    // The first eight tasks are kept in the model's order: the last kept one is q7.
    ASSERT_EQ(plan.tasks.size(), 8u);
    EXPECT_EQ(plan.tasks[7].query, "asthma q7");
    // Without an intervention the user turn is only the condition line.
    EXPECT_EQ(model.prompts()[0].user_message, "Condition: asthma");
}

TEST(Interpret, ScrubsDeduplicatesAndOrdersByPriority) {
    Deidentifier reducer({.ner_enabled = false});  // the keyword reducer alone
    const std::vector<SearchTask> planned = {
        {"pubmed", "asthma inhaled steroids", "efficacy", "", 5, 2},
        {"medline", "asthma", "efficacy", "", 5, 1},
        {"pubmed", "my asthma inhaled steroids 2024", "efficacy", "", 5, 1},  // same once scrubbed
        {"pubmed", "asthma inhaled steroids", "harms", "", 5, 2},             // another facet
        {"trials", "my mom", "investigational", "", 5, 1},                    // nothing left
        {"europepmc", "asthma guideline", "standard_of_care", "my montelukast", 0, 1},
        {"trials", "asthma biologics", "foo", "", 50, 0},
        {"europepmc", "asthma adjunct", "off_label", "", -3, 4},
    };
    // Duplicates keep their first occurrence: the scrubbed copy at priority 1 is dropped, not
    // promoted over the first at priority 2. The harms task survives because its facet differs,
    // and the medline and "my mom" tasks go. k is brought into range (0 becomes 5, 50 becomes 10,
    // -3 becomes 1), priority 0 comes out as 5, the intervention is scrubbed to "montelukast", and
    // the output is ordered by priority, equal priorities keeping planned order.
    const std::vector<SearchTask> tasks = interpret(planned, reducer);
    EXPECT_EQ(tasks, (std::vector<SearchTask>{
                         {"europepmc", "asthma guideline", "standard_of_care", "montelukast", 5, 1},
                         {"pubmed", "asthma inhaled steroids", "efficacy", "", 5, 2},
                         {"pubmed", "asthma inhaled steroids", "harms", "", 5, 2},
                         {"europepmc", "asthma adjunct", "off_label", "", 1, 4},
                         {"trials", "asthma biologics", "foo", "", 10, 5}}));
    // A plan whose only task scrubs to nothing gives no tasks.
    EXPECT_TRUE(interpret({{"trials", "my mom", "efficacy", "", 5, 1}}, reducer).empty());

    // The template plan passes whole, priority 1 first in planned order.
    const std::vector<SearchTask> fallback =
        interpret(Planner(nullptr).plan("asthma", "montelukast").tasks, reducer);
    ASSERT_EQ(fallback.size(), 7u);
    // Stable ordering by priority leaves the intervention task among the three priority-1 tasks in
    // its planned place, third.
    EXPECT_EQ(priorities(fallback), (std::vector<int>{1, 1, 1, 2, 2, 3, 4}));
    EXPECT_EQ(column(fallback, &SearchTask::facet),
              (std::vector<std::string>{"efficacy", "standard_of_care", "efficacy", "harms",
                                        "efficacy", "investigational", "off_label"}));
}

}  // namespace
}  // namespace calvadi::research
