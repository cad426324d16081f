// The quick research tool: research off, a digest against the stand-in, both nothing-found
// answers, and the digest line of each kind of record.
#include "research/deep_research.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent/tools/disclaimers.h"
#include "support/research_api_service.h"
#include "support/research_client_options.h"

namespace calvadi::research {
namespace {

using testing::EMPTY_MARKER;
using testing::ResearchApiService;
using testing::ResearchFault;

// Connects a client to the research API service. Its deidentifier has NER turned off, no model and
// no packs directory.
struct Rig {
    ResearchApiService service;
    ResearchClient client{testing::research_client_options(service),
                          std::make_shared<Deidentifier>(DeidOptions{.ner_enabled = false, .model = "", .packs_dir = {}})};
};

// A null client gives a research_disabled error and no results. The summary names treatment_lookup
// as the tool to use instead.
TEST(DeepResearch, WithoutAClientNamesTheOfflineTool) {
    const Json found = deep_research(nullptr, "asthma");
    EXPECT_EQ(found["error"], "research_disabled");
    EXPECT_EQ(found["results"], Json::array());
    EXPECT_NE(found["summary"].get<std::string>().find("treatment_lookup"), std::string::npos);
}

TEST(DeepResearch, DigestsEveryRecordBetweenTheHeadingAndTheDisclaimer) {
    Rig rig;
    // Query and intervention are trimmed, as the heading line shows. The intervention reaches the
    // studies endpoint as query.intr.
    const Json found = deep_research(&rig.client, "  asthma ", " montelukast ");
    ASSERT_FALSE(found["results"].empty());
    const std::string summary = found["summary"];
    EXPECT_EQ(found["llm_view"], Json({{"summary", summary}}));

    // The summary is a heading line, then one digest line per result in result order, then a blank
    // line, then the research disclaimer.
    std::istringstream lines(summary);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Research literature for 'asthma' / montelukast:");
    for (const Json& record : found["results"]) {
        std::getline(lines, line);
        EXPECT_EQ(line, digest_line(record));
        const bool trial = record["kind"] == "clinical_trial";
        // The text from the last dash onward is the record's reference: the NCT id for trials, or
        // the PMID for papers that have one.
        const std::string tail = line.substr(line.rfind("—"));
        if (trial) {
            EXPECT_EQ(tail, "— " + record["nct_id"].get<std::string>());
        } else if (!record["pmid"].get<std::string>().empty()) {
            EXPECT_EQ(tail, "— PMID " + record["pmid"].get<std::string>());
        }
    }
    std::getline(lines, line);
    EXPECT_EQ(line, "");
    std::getline(lines, line);
    EXPECT_EQ(line, agent::RESEARCH_DISCLAIMER);
    EXPECT_EQ(rig.service.requests_to("/api/v2/studies")[0].param("query.intr"), "montelukast");
}

// Putting EMPTY_MARKER in the query makes the service return no records. This is reported as no
// matching literature, with an empty errors object.
TEST(DeepResearch, NothingFoundSaysWhy) {
    Rig rig;
    const Json none = deep_research(&rig.client, "asthma " + std::string(EMPTY_MARKER));
    EXPECT_EQ(none["summary"], "Online research returned nothing for 'asthma " +
                                   std::string(EMPTY_MARKER) +
                                   "' (no matching literature). Answer from treatment_lookup "
                                   "instead.");
    EXPECT_EQ(none["errors"], Json::object());

    // When every path answers status 500, the summary says network error, there are no results,
    // and errors holds three entries.
    rig.service.set_fault("/", ResearchFault::status_500);
    const Json down = deep_research(&rig.client, "asthma");
    EXPECT_EQ(down["summary"],
              "Online research returned nothing for 'asthma' (network error). Answer from "
              "treatment_lookup instead.");
    EXPECT_EQ(down["results"], Json::array());
    EXPECT_EQ(down["errors"].size(), 3u);
}

// The reference falls back from PMID to DOI to nothing, which leaves a bare dash at the end.
// Missing evidence shows as article for papers and trial for trials, and trials show their status
// where papers show journal and year.
TEST(DeepResearch, DigestLineEndsInTheBestReference) {
    struct Case {
        const char* record;
        const char* line;
    };
    const Case cases[] = {
        {R"j({"kind": "research_paper", "title": "Montelukast in asthma", "journal": "Chest",
             "year": "2021", "pmid": "123", "doi": "10.1/x", "evidence": "RCT"})j",
         "[RCT] Montelukast in asthma (Chest, 2021) — PMID 123"},
        {R"j({"kind": "research_paper", "title": "T", "journal": "J", "year": "2020", "pmid": "",
             "doi": "10.1/x", "evidence": ""})j",
         "[article] T (J, 2020) — DOI 10.1/x"},
        {R"j({"kind": "research_paper", "title": "T", "journal": "J", "year": "2020"})j",
         "[article] T (J, 2020) —"},
        {R"j({"kind": "clinical_trial", "title": "A trial", "status": "RECRUITING",
             "nct_id": "NCT01234567", "evidence": "trial-PHASE3 (recruiting)"})j",
         "[trial-PHASE3 (recruiting)] A trial (trial, RECRUITING) — NCT01234567"},
        {R"j({"kind": "clinical_trial", "title": "B", "status": "COMPLETED", "nct_id": "NCT1"})j",
         "[trial] B (trial, COMPLETED) — NCT1"},
    };
    for (const Case& c : cases) EXPECT_EQ(digest_line(Json::parse(c.record)), c.line);
}

}  // namespace
}  // namespace calvadi::research
