// The evidence summary: which model replies are used and which are refused, the exact prompt, the
// themed summary's texts, and the header and disclaimer on every path.
#include "research/synthesis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/hermes_format.h"
#include "agent/tools/disclaimers.h"
#include "base/text.h"
#include "research/evidence_ranking.h"
#include "support/scripted_backend/scripted_backend.h"

namespace calvadi::research {
namespace {

using testing::ScriptedBackend;

// The title is padded on both sides so tests can see it trimmed, and the facet key is left out
// when none is given.
Json paper(std::string title, std::string tier, std::string facet = {}) {
    Json r{{"kind", "research_paper"},     {"title", "  " + title + " "},
           {"year", 2021},                  {"evidence", "rct"},
           {"evidence_tier", tier},         {"regulatory_status", "not verified"},
           {"abstract", "Abstract of " + title}, {"pmid", "100"}};
    if (!facet.empty()) r["facet"] = facet;
    return r;
}

// The year is text here, unlike the paper's number, and the facet defaults to investigational.
Json trial(std::string title, std::string facet = "investigational") {
    return Json{{"kind", "clinical_trial"},
                {"title", title},
                {"year", "2024"},
                {"evidence", "trial-phase3 (recruiting)"},
                {"evidence_tier", "Investigational"},
                {"regulatory_status", "investigational"},
                {"phase", "PHASE3"},
                {"status", "RECRUITING"},
                {"nct_id", "NCT01234567"},
                {"facet", facet}};
}

// On every path (model, fallback or empty) the summary must be the header, body and disclaimer
// joined by blank lines, and the result must be marked grounded.
void expect_wrapped(const SynthesisResult& r) {
    EXPECT_EQ(r.header, agent::RESEARCH_SYNTHESIS_HEADER);
    EXPECT_EQ(r.disclaimer, agent::RESEARCH_DISCLAIMER);
    EXPECT_EQ(r.summary, r.header + "\n\n" + r.body + "\n\n" + r.disclaimer);
    EXPECT_TRUE(r.grounded);
}

TEST(Synthesis, ModelTextIsUsedOnlyWhenCitedCorrectlyAndNeutral) {
    const std::vector<Json> ranked = {paper("Inhaled steroids", "High", "efficacy"),
                                      paper("Steroid harms", "Low", "harms")};
    // A refused reply is replaced by exactly this deterministic body.
    const std::string fallback = deterministic_summary("asthma", "", source_entries(ranked));
    struct Case {
        const char* name;
        ScriptedBackend::Reply reply;
        bool available;
        bool used;
    };
    // A reply is used only when it cites S1 or S2, bracketed or as a standalone marker, cites no
    // source beyond those given, and gives no directive. Word-internal forms such as S100B or S1P
    // are not citations. Directives are caught in any letter case, by the "prescrib" prefix, or as
    // "take" before a digit.
    const std::vector<Case> cases = {
        {"cited and neutral",
         ScriptedBackend::Reply::say("  Steroids reduced exacerbations [S1]; harms were mild [S2].\n"),
         true, true},
        {"standalone marker", ScriptedBackend::Reply::say("Per S2, thrush was reported."), true, true},
        {"S100B is a word, not a citation",
         ScriptedBackend::Reply::say("Serum S100B fell in one trial [S1]."), true, true},
        {"cites a missing source", ScriptedBackend::Reply::say("Benefit seen [S1], [S3]."), true,
         false},
        {"no citation", ScriptedBackend::Reply::say("Steroids reduce exacerbations."), true, false},
        {"only S1P", ScriptedBackend::Reply::say("S1P modulators were studied."), true, false},
        {"directive, any case", ScriptedBackend::Reply::say("You Should use steroids [S1]."), true,
         false},
        {"prescrib prefix", ScriptedBackend::Reply::say("It is often prescribed [S1]."), true,
         false},
        {"take and a digit", ScriptedBackend::Reply::say("Take 2 puffs daily [S1]."), true, false},
        {"empty reply", ScriptedBackend::Reply::say("  \n"), true, false},
        {"backend throws", ScriptedBackend::Reply::fail("worker died"), true, false},
        {"backend unavailable", ScriptedBackend::Reply::say("Cited [S1]."), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend model;
        model.push(c.reply);
        model.set_available(c.available);
        const SynthesisResult r = synthesize("asthma", "", ranked, &model);
        expect_wrapped(r);
        ASSERT_EQ(r.sources.size(), 2u);
        // An unavailable model is never called; in every other case it is called once, even when
        // it throws.
        EXPECT_EQ(model.calls(), c.available ? 1u : 0u);
        if (c.used) {
            EXPECT_EQ(r.method, "llm");
            // A used reply keeps its text with the surrounding whitespace trimmed.
            EXPECT_EQ(r.body, std::string(trim(c.reply.text)));
        } else {
            EXPECT_EQ(r.method, "deterministic");
            EXPECT_EQ(r.body, fallback);
        }
    }
    // With no model at all, the fallback body is used.
    const SynthesisResult no_model = synthesize("asthma", "", ranked, nullptr);
    EXPECT_EQ(no_model.method, "deterministic");
    EXPECT_EQ(no_model.body, fallback);
}

TEST(Synthesis, PromptIsRenderedWordForWord) {
    Json long_paper = paper("Long", "Moderate", "efficacy");
    // 598 ASCII letters plus two two-byte letters make 600 characters in 602 bytes, so the cut
    // keeps é and ü and drops ZZZ.
    long_paper["abstract"] = std::string(598, 'a') + "éüZZZ";  // cut at 600 characters, not bytes
    Json bare = paper("Bare", "Very low");
    bare.erase("abstract");
    std::vector<std::string> questions;
    // Nine questions are given, but only Q1 to Q8 reach the prompt.
    for (int i = 1; i <= 9; ++i) questions.push_back("Q" + std::to_string(i) + "?");

    ScriptedBackend model;
    model.push("Evidence is mixed [S1].");
    synthesize("asthma", "montelukast", {long_paper, trial("Biologic trial"), bare}, &model,
               questions);
    ASSERT_EQ(model.prompts().size(), 1u);
    const ScriptedBackend::Prompt p = model.prompts()[0];
    // Generation stops at the ChatML end marker and is limited to 560 tokens.
    EXPECT_EQ(p.stop, std::vector<std::string>{std::string(agent::IM_END)});
    EXPECT_EQ(p.max_tokens, 560);

    // The system turn joins the synthesis rules and the ranking rubric, separated by a blank line
    // and a label.
    const std::string system = std::string(agent::SYNTHESIS_SYSTEM_RULES) +
                               "\n\nRanking rubric: " +
                               std::string(TREATMENT_EVALUATION_PRINCIPLES);
    // The trial has no abstract; the paper's is cut at 600 characters.
    const std::string expected_user =
        "Condition: asthma\n"
        "Therapy of interest: montelukast\n"
        "\n"
        "The user's research questions (answer these, in this order, only where the sources "
        "allow):\n"
        "- Q1?\n- Q2?\n- Q3?\n- Q4?\n- Q5?\n- Q6?\n- Q7?\n- Q8?\n"
        "\n"
        "Sources:\n"
        "S1: \"Long\" (2021) — Moderate; not verified.\n" +
        std::string(598, 'a') + "éü\n"
        "\n"
        "S2: \"Biologic trial\" (2024) — Investigational, trial phase PHASE3 (RECRUITING); "
        "investigational.\n"
        "(no abstract available)\n"
        "\n"
        "S3: \"Bare\" (2021) — Very low; not verified.\n"
        "(no abstract available)\n"
        "\n"
        "Write a cited evidence summary (160-320 words) SPECIFIC to \"asthma\". Start with one "
        "bottom-line sentence on what the evidence shows. Then use a short '### Heading' for "
        "each theme you can support from the sources (e.g. Efficacy, Harms & safety, "
        "Investigational, Standard of care), each 1-3 sentences. Give evidence level and "
        "regulatory status, and state harms and uncertainty. Cite every claim with [S#]. Neutral "
        "tone; do NOT recommend anything.";
    // Each source line shows its quoted title, year, tier and status. A trial adds its phase and
    // status after the tier, and a missing abstract becomes a placeholder line. The whole rendered
    // text must match.
    EXPECT_EQ(p.text, agent::render_chatml({{"system", system}, {"user", expected_user}}));
}

TEST(Synthesis, SingleInvestigationalSourceUsesSingularForms) {
    // A single trial and no model force the deterministic body.
    const SynthesisResult r = synthesize("asthma", "tezepelumab", {trial("Anti-TSLP")}, nullptr);
    EXPECT_EQ(r.method, "deterministic");
    // With one source every count is singular, and the investigational theme adds its note that
    // registered trials are not approved therapy.
    EXPECT_EQ(r.body,
              "For **asthma** with a focus on tezepelumab, this workflow retrieved 1 study across "
              "1 evidence theme. Strongest evidence retrieved: **Investigational**. This is a map "
              "of the current literature, not a recommendation — details and citations below.\n\n"
              "### Investigational (clinical trials)\n1 source ([S1]); strongest here: "
              "Investigational. These are registered trials — investigational, i.e. not approved "
              "therapy.\n\n"
              "### Caveats\nEvidence levels, harms, contraindications and applicability vary by "
              "study and may be incompletely captured here — read each cited source and consult a "
              "licensed clinician before drawing conclusions.");
    expect_wrapped(r);
}

TEST(Synthesis, ThemesFollowTheFixedFacetOrderThenFirstAppearance) {
    // Six sources: one untagged, one tagged with a facet outside the fixed list, and a trial
    // tagged harms.
    const std::vector<Json> ranked = {
        paper("Quality", "Low", "quality_of_life"), paper("Harm A", "Very low", "harms"),
        trial("Trial", "harms"),                    paper("Guideline", "Moderate", "standard_of_care"),
        paper("Untagged", "High"),                  paper("Sleep", "Unrated", "sleep")};
    // Fixed themes come first in the order standard of care, efficacy, harms, and the untagged
    // paper counts under Efficacy. Other facets follow in order of first appearance, with titles
    // made from their underscored names. The trial sits under Harms because its facet decides the
    // theme. Very low outranks Investigational, an Unrated source shows as Very low, and only the
    // harms theme adds the weighing sentence.
    EXPECT_EQ(deterministic_summary("asthma", "", source_entries(ranked)),
              "For **asthma**, this workflow retrieved 6 studies across 5 evidence themes. "
              "Strongest evidence retrieved: **High**. This is a map of the current literature, "
              "not a recommendation — details and citations below.\n\n"
              "### Standard of care & guidelines\n1 source ([S4]); strongest here: Moderate.\n\n"
              "### Efficacy\n1 source ([S5]); strongest here: High.\n\n"
              "### Harms & safety\n2 sources ([S2], [S3]); strongest here: Very low. Weigh these "
              "against any reported benefits.\n\n"
              "### Quality Of Life\n1 source ([S1]); strongest here: Low.\n\n"
              "### Sleep\n1 source ([S6]); strongest here: Very low.\n\n"
              "### Caveats\nEvidence levels, harms, contraindications and applicability vary by "
              "study and may be incompletely captured here — read each cited source and consult a "
              "licensed clinician before drawing conclusions.");
}

TEST(Synthesis, AtMostTenSourcesInRankOrder) {
    std::vector<Json> ranked;
    // Twelve papers of equal tier, to see that the cut at ten keeps the given order.
    for (int i = 1; i <= 12; ++i) ranked.push_back(paper("Paper " + std::to_string(i), "Low"));
    const SynthesisResult r = synthesize("asthma", "", ranked, nullptr);
    ASSERT_EQ(r.sources.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(r.sources[i].marker, "S" + std::to_string(i + 1));
        EXPECT_EQ(r.sources[i].title, "Paper " + std::to_string(i + 1));  // trimmed
    }
    // The body counts only the ten kept sources, and no marker beyond S10 appears.
    EXPECT_NE(r.body.find("retrieved 10 studies"), std::string::npos);
    EXPECT_EQ(r.body.find("[S11]"), std::string::npos);
    // The JSON form keeps the same markers.
    EXPECT_EQ(to_json(r)["sources"][9]["marker"], "S10");
}

TEST(Synthesis, NoRecordsGiveTheEmptyBodyWithoutAskingTheModel) {
    ScriptedBackend model;
    const SynthesisResult r = synthesize("", "", {}, &model);
    EXPECT_EQ(r.method, "empty");
    EXPECT_TRUE(r.sources.empty());
    EXPECT_EQ(model.calls(), 0u);
    EXPECT_EQ(r.body,
              "No published research was retrieved for **this query**. This does not mean none "
              "exists — try more specific clinical terms, or consult a clinician and current "
              "guidelines.");
    expect_wrapped(r);
    // An empty condition is called "this query" in the body; a given condition is named in bold
    // instead.
    EXPECT_NE(synthesize("lupus", "", {}, nullptr).body.find("**lupus**"), std::string::npos);
}

}  // namespace
}  // namespace calvadi::research
