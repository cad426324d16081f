// The real model worker (llama.cpp on the tiny random-weight model) as planner and synthesiser:
// its gibberish must be refused, leaving the template plan and the themed summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/llama_cpp_backend.h"
#include "research/deid.h"
#include "research/planner.h"
#include "research/synthesis.h"
#include "support/test_support.h"

namespace calvadi::research {
namespace {

// Passes everything to the real backend and keeps the replies, to show the model did answer.
class RecordingBackend : public agent::LLMBackend {
  public:
    explicit RecordingBackend(agent::LLMBackend& inner) : inner_(inner) {}
    bool available() const override { return inner_.available(); }
    std::string generate(const std::string& prompt, const std::vector<std::string>& stop,
                         int max_tokens, double temperature) override {
        replies.push_back(inner_.generate(prompt, stop, max_tokens, temperature));
        return replies.back();
    }
    std::string name() const override { return inner_.name(); }
    std::vector<std::string> replies;

  private:
    agent::LLMBackend& inner_;
};

TEST(RealModelResearch, GibberishGivesTheFallbackPlanAndTheThemedSummary) {
    calvadi::testing::ScopedEnv worker_env("CALVADI_MODEL_WORKER", std::string(MODEL_WORKER));
    agent::LlamaCppSettings settings;
    settings.context = 4096;  // room for the synthesis prompt (about 2,300 tokens here) and its reply
    settings.gpu_layers = 0;
    settings.threads = 2;
    settings.accept_timeout_s = 30;
    settings.load_timeout_s = 30;
    settings.gen_timeout_s = 120;
    agent::LlamaCppBackend backend(std::filesystem::path(TINY_GGUF_DIR) / "tiny-llama.gguf",
                                   settings);
    ASSERT_TRUE(backend.available());
    RecordingBackend model(backend);

    const Plan plan = Planner(&model).plan("asthma", "montelukast");
    EXPECT_EQ(plan.source, "fallback");
    EXPECT_EQ(plan.tasks, fallback_tasks("asthma", "montelukast"));

    Deidentifier reducer({.ner_enabled = false});
    ASSERT_EQ(interpret(plan.tasks, reducer).size(), 7u);

    const std::vector<Json> ranked = {
        Json{{"kind", "research_paper"}, {"title", "Montelukast in asthma"}, {"year", 2020},
             {"evidence_tier", "Moderate"}, {"regulatory_status", "not verified"},
             {"abstract", "A randomized trial of montelukast."}, {"facet", "efficacy"}}};
    const SynthesisResult r = synthesize("asthma", "montelukast", ranked, &model, plan.questions);
    // Both generations answered (no error), and neither answer was used.
    ASSERT_EQ(model.replies.size(), 2u);
    EXPECT_FALSE(model.replies[1].empty());
    EXPECT_EQ(r.method, "deterministic");
    EXPECT_EQ(r.body, deterministic_summary("asthma", "montelukast", r.sources));
    EXPECT_EQ(r.summary, r.header + "\n\n" + r.body + "\n\n" + r.disclaimer);
}

}  // namespace
}  // namespace calvadi::research
