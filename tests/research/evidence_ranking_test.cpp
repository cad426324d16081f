/*
 * Checks the evidence rubric from label to final order: evidence_tier maps a study label to a
 * tier, score_record turns one record into a number from its design, recency, identifiers and
 * trial phase and status, annotate copies a record and adds the rubric fields, and rank and
 * merge_and_rank order records strongest first. Records are Json objects built by the helpers
 * below, with paper and trial giving the fields each kind needs. Expected scores are compared
 * exactly, so they also serve as worked examples of the weights.
 */
#include "research/evidence_ranking.h"

#include <gtest/gtest.h>

#include <string>

namespace calvadi::research {
namespace {

// A PubMed paper; year is Json so cases can pass a string, a number or an empty string, and an
// empty pmid or doi means no identifier.
Json paper(std::string evidence, Json year, std::string pmid = "", std::string doi = "") {
    return {{"kind", "research_paper"}, {"source", "pubmed"}, {"title", "A study"},
            {"year", std::move(year)},  {"pmid", pmid},       {"doi", doi},
            {"evidence", evidence}};
}

// A registry trial with no year, so it earns no recency unless with() adds one.
Json trial(std::string phase, std::string status, std::string nct_id = "") {
    return {{"kind", "clinical_trial"}, {"source", "clinicaltrials"},
            {"title", "A trial"},       {"nct_id", nct_id},
            {"phase", phase},           {"status", status}};
}

// Takes the record by value and returns the changed copy, so cases can derive variants from one
// base without altering it.
Json with(Json record, const char* key, Json value) {
    record[key] = std::move(value);
    return record;
}

// Reduces a ranking to its titles so the whole order can be compared as one vector.
std::vector<std::string> titles(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const Json& record : records) out.push_back(record["title"].get<std::string>());
    return out;
}

// Labels are matched after trimming and lower-casing; an empty or unknown label falls to Very low.
TEST(EvidenceTier, LooksUpTrimmedLowerCaseLabels) {
    const struct {
        std::string label, tier;
    } cases[] = {
        {"meta-analysis", "High"},
        {" Systematic-Review ", "High"},
        {"randomized-controlled-trial", "Moderate"},
        {"cohort", "Low"},
        {"CASE-CONTROL", "Low"},
        {"review", "Low"},
        {"article", "Low"},
        {"case-series", "Very low"},
        {"case-report", "Very low"},
        {"preprint", "Very low"},
        {"preclinical", "Very low"},
        {"editorial", "Very low"},
        {"", "Very low"},
    };
    for (const auto& c : cases) EXPECT_EQ(evidence_tier(c.label), c.tier) << c.label;
}

// From these cases: a meta-analysis is worth 100, an article 30 and a case report 20; a PMID, DOI
// or NCT id adds 3; the newest year adds 12 and each year older takes 1.5 off that, so 2019
// against 2024 adds 4.5 and eight years or more add nothing. A year after the newest counts as
// newest, and an unreadable or zero year adds nothing.
TEST(ScoreRecord, WeighsDesignRecencyPreprintsAndIdentifiers) {
    const int newest = 2024;
    const struct {
        const char* name;
        Json record;
        std::optional<int> newest;
        double score;
    } cases[] = {
        {"meta-analysis, newest year, PMID", paper("meta-analysis", "2024", "111"), newest, 115},
        {"case report five years older, DOI", paper("case-report", "2019", "", "10.1/x"), newest,
         27.5},
        {"completed phase 3, newest year, NCT id",
         with(trial("PHASE3", "COMPLETED", "NCT01"), "year", "2024"), newest, 75},
        {"terminated phase 3", with(trial("PHASE3", "TERMINATED", "NCT01"), "year", "2024"), newest,
         33},
        {"preprint, newest year, no identifiers",
         with(paper("preprint", "2024"), "source", "preprint"), newest, 16},
        {"preprint label alone", paper("preprint", "2024"), newest, 16},
        {"preprint source alone", with(paper("article", "2024"), "source", "preprint"), newest, 34},
        {"label trimmed and lower-cased", paper(" Meta-Analysis ", ""), newest, 100},
        {"unknown label", paper("editorial", ""), newest, 30},
        {"eight years older gains nothing", paper("case-report", "2016"), newest, 20},
        {"far older never loses", paper("case-report", "1990"), newest, 20},
        {"newer than the newest counts as newest", paper("article", "2026"), newest, 42},
        {"full date read by its first four characters", paper("article", "2021-03-04"), newest,
         37.5},
        {"numeric year", paper("article", 2023), newest, 40.5},
        {"year that does not read", paper("article", "n.d."), newest, 30},
        {"year 0 is none", paper("article", "0000"), newest, 30},
        {"no newest year, no recency", paper("article", "2024"), std::nullopt, 30},
        {"numeric PMID is an identifier", with(paper("article", ""), "pmid", 123), newest, 33},
    };
    // A preprint label or source lowers the score: a 2024 preprint scores 16 with both or with the
    // label alone, and a 2024 article drops from 42 to 34 when only its source says preprint.
    for (const auto& c : cases) EXPECT_EQ(score_record(c.record, c.newest), c.score) << c.name;
}

// These trials have no year and no id, so only phase and status count: phase 3 with no status word
// scores 60, UNKNOWN halves it to 30, SUSPENDED brings it to 18, and a phase name the registry
// does not write gets the 15 given for no phase.
TEST(ScoreRecord, TrialsScoreByPhaseAndStatus) {
    const struct {
        std::string phase, status;
        double score;
    } cases[] = {
        {"PHASE4", "ACTIVE_NOT_RECRUITING", 63},  // "active" is matched before "recruiting"
        {"PHASE2", "NOT_YET_RECRUITING", 24},
        {"PHASE2, PHASE3", "RECRUITING", 34},  // the first listed phase counts
        {"phase2/phase3", "enrolling by invitation", 34},
        {"PHASE1", "TERMINATED", 7},       // 7.5 truncated
        {"EARLY_PHASE1", "WITHDRAWN", 3},  // 3.6 truncated
        {"PHASE3", "SUSPENDED", 18},
        {"PHASE3", "UNKNOWN", 30},
        {"PHASE3", "AVAILABLE", 60},  // no status word: unchanged
        {"N/A", "COMPLETED", 15},
        {"NA", "COMPLETED", 15},
        {"", "COMPLETED", 15},
        {"Phase 4", "COMPLETED", 15},  // not a phase name the registry writes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(score_record(trial(c.phase, c.status), std::nullopt), c.score)
            << c.phase << " / " << c.status;
    }
}

// annotate must leave its argument unchanged; the copy gains the tier, a regulatory note, the
// score and the funding and peer-review flags.
TEST(Annotate, AddsTheRubricFieldsToACopy) {
    const Json input = paper("randomized-controlled-trial", "2019", "", "10.1/x");
    const Json before = input;
    const Json annotated = annotate(input, 2024);
    EXPECT_EQ(input, before);
    Json expected = before;
    expected["evidence_tier"] = "Moderate";
    expected["regulatory_status"] =
        "regulatory status not verified \u2014 confirm against FDA labeling";
    expected["evidence_score"] = 87.5;  // 80 + 4.5 for five years + 3 for the DOI
    expected["funding_disclosed"] = false;
    expected["peer_reviewed"] = true;
    // Compared as compact text so a mismatch shows the whole record; the 87.5 relies on 2024 being
    // passed in as the newest year.
    EXPECT_EQ(json::write_compact(annotated), json::write_compact(expected));

    // A trial's tier is Investigational and it counts as peer reviewed; a preprint label or a
    // preprint source each make peer_reviewed false.
    const Json annotated_trial = annotate(trial("PHASE2", "RECRUITING"), std::nullopt);
    EXPECT_EQ(annotated_trial["evidence_tier"], "Investigational");
    EXPECT_EQ(annotated_trial["regulatory_status"],
              "investigational (registered clinical trial \u2014 not approved therapy)");
    EXPECT_EQ(annotated_trial["peer_reviewed"], true);

    EXPECT_EQ(annotate(paper("preprint", ""), std::nullopt)["peer_reviewed"], false);
    EXPECT_EQ(
        annotate(with(paper("article", ""), "source", "preprint"), std::nullopt)["peer_reviewed"],
        false);
}

// funding_disclosed needs a non-empty funding string or grants array; null, empty or an unrelated
// key all leave it false.
TEST(Annotate, FundingIsDisclosedOnlyWhenWritten) {
    const struct {
        const char* key;
        Json value;
        bool disclosed;
    } cases[] = {
        {"funding", "NIH", true},    {"grants", Json::array({"R01"}), true},
        {"funding", "", false},      {"grants", Json::array(), false},
        {"funding", nullptr, false}, {"unrelated", "NIH", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            annotate(with(paper("article", ""), c.key, c.value), std::nullopt)["funding_disclosed"],
            c.disclosed)
            << c.key << " " << c.value.dump();
    }
}

// No newest year is passed in; rank takes 2015, the latest year among the records, so the
// meta-analysis scores 100 + 12 = 112, the 2010 article 30 + 4.5 + 3 = 37.5, and the undated case
// report keeps 20.
TEST(Rank, StrongestFirstWithRecencyFromTheResultSet) {
    const std::vector<Json> records = {
        with(paper("article", "2010", "1"), "title", "old article"),
        with(paper("case-report", ""), "title", "undated case report"),
        with(paper("meta-analysis", "2015"), "title", "meta-analysis"),
        with(paper("article", "2015"), "title", "article from the newest year"),
    };
    const std::vector<Json> ranked = rank(records);
    EXPECT_EQ(titles(ranked),
              (std::vector<std::string>{"meta-analysis", "article from the newest year",
                                        "old article", "undated case report"}));
    // 2015 is the newest year here whatever today's date, and the undated record is unaffected.
    EXPECT_EQ(ranked[0]["evidence_score"], 112);
    EXPECT_EQ(ranked[2]["evidence_score"], 37.5);
    EXPECT_EQ(ranked[3]["evidence_score"], 20);
    EXPECT_TRUE(rank({}).empty());
}

// Every third record is a review and the rest are cohorts; all cohorts are expected in input order
// ahead of all reviews in input order, so the sort must be stable across 60 records.
TEST(Rank, EqualScoresKeepTheirInputOrder) {
    // Enough records that an unstable sort would reorder them (small ranges are sorted stably).
    std::vector<Json> records;
    std::vector<std::string> expected_strong, expected_weak;
    for (int i = 0; i < 60; ++i) {
        const std::string title = "record " + std::to_string(i);
        const bool strong = i % 3 != 0;
        records.push_back(with(paper(strong ? "cohort" : "review", ""), "title", title));
        (strong ? expected_strong : expected_weak).push_back(title);
    }
    expected_strong.insert(expected_strong.end(), expected_weak.begin(), expected_weak.end());
    EXPECT_EQ(titles(rank(records)), expected_strong);
}

// Duplicates share a PMID, DOI, NCT id or a title that is equal after trimming and lower-casing;
// the first one met is kept even when a later one would score higher, as the meta-analysis second
// copy shows.
TEST(MergeAndRank, DropsDuplicatesAndSkipsMissingLists) {
    const Json first = with(paper("article", "", "42"), "title", "first copy");
    const Json second = with(paper("meta-analysis", "", "42"), "title", "second copy");
    const Json by_doi = with(paper("article", "", "", "10.1/y"), "title", "by doi");
    const Json by_doi_again = with(paper("article", "", "", "10.1/y"), "title", "doi again");
    const Json by_trial = trial("PHASE3", "COMPLETED", "NCT9");
    const Json by_trial_again = with(trial("PHASE4", "COMPLETED", "NCT9"), "title", "again");
    const Json titled = with(paper("cohort", ""), "title", "  Aspirin Study ");
    const Json titled_again = with(paper("cohort", ""), "title", "aspirin study");
    const Json untitled = with(paper("meta-analysis", ""), "title", "  ");

    const std::vector<Json> ranked = merge_and_rank({
        std::vector<Json>{first, by_doi, titled},
        std::nullopt,
        std::vector<Json>{second, by_doi_again, by_trial, titled_again, untitled},
        std::vector<Json>{by_trial_again},
    });
    // No record has a year, so scores are design plus identifier: the phase 3 trial's 60 + 3
    // leads, first copy and by doi tie at 33 and keep their input order, the nullopt list is
    // skipped and the blank-titled record is absent.
    EXPECT_EQ(titles(ranked),
              (std::vector<std::string>{"A trial", "  Aspirin Study ", "first copy", "by doi"}));
    EXPECT_EQ(ranked[0]["evidence_tier"], "Investigational");
}

// An empty list of lists, only missing lists, or an empty list alongside a missing one all give an
// empty ranking.
TEST(MergeAndRank, NothingToMergeGivesAnEmptyRanking) {
    EXPECT_TRUE(merge_and_rank({}).empty());
    EXPECT_TRUE(merge_and_rank({std::nullopt, std::nullopt}).empty());
    EXPECT_TRUE(merge_and_rank({std::vector<Json>{}, std::nullopt}).empty());
}

}  // namespace
}  // namespace calvadi::research
