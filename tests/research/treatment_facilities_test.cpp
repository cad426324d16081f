// Where treatments are offered: treatment names from validated findings, the hospital search
// text, facility names mined from headlines, mention counting with shortened names, scoring and
// ranking; the offline candidates on the default corpus; and the hospital handler against the
// research API stand-in, which must see nothing but facility names and treatment words.
#include "research/treatment_facilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "research/audit_sink.h"
#include "research/broker.h"
#include "research/research_client.h"
#include "research/worker_pool.h"
#include "support/research_api_service.h"
#include "support/research_client_options.h"
#include "support/test_support.h"

namespace calvadi::research {
namespace {

using testing::ResearchApiService;
using Strings = std::vector<std::string>;

// Builds a research-paper finding from just a title and an evidence tier. In the cases below, a
// "High" or "Moderate" tier counts as validated, and "Low" or "Very low" does not.
Json paper(std::string title, std::string tier) {
    return {{"kind", "research_paper"},
            {"title", std::move(title)},
            {"evidence_tier", std::move(tier)}};
}

// Builds a clinical-trial finding whose tier is always "Low", so a trial counts as validated by
// its phase alone. In the cases below, "PHASE3", "PHASE4" and "Phase 2/Phase 3" count and "PHASE2"
// does not. The interventions string is the comma-separated "Type: name dose" list that
// derive_treatments takes apart.
Json trial(std::string title, std::string phase, std::string interventions) {
    return {{"kind", "clinical_trial"},
            {"title", std::move(title)},
            {"phase", std::move(phase)},
            {"interventions", std::move(interventions)},
            {"evidence_tier", "Low"}};
}

// Builds a news article with a fixed domain and date. The url stays empty unless a test needs it
// to tell matched articles apart.
Json article(std::string title, std::string url = "") {
    return {{"title", std::move(title)},
            {"url", std::move(url)},
            {"domain", "example.org"},
            {"date", "20260101T000000Z"}};
}

// Builds one hospital row of the shape the handler returns, for "alteplase", with no headlines.
// Every key in extra overwrites or adds to these defaults, so a case can supply its own city,
// headlines or service lines.
Json row(std::string name, std::int64_t pubs, std::int64_t news, bool local, Json extra = {}) {
    Json r = {{"name", std::move(name)}, {"treatment", "alteplase"},   {"pub_count", pubs},
              {"news_count", news},      {"headlines", Json::array()}, {"local_match", local}};
    for (auto& [key, value] : extra.items()) r[key] = value;
    return r;
}

// Collects each row's "name" in order, so a ranking can be compared as a plain list.
Strings names_of(const std::vector<Json>& rows) {
    Strings names;
    for (const Json& r : rows) names.push_back(r["name"]);
    return names;
}

TEST(DeriveTreatments, TakesTheInterventionOrNamedAndRecurringTreatmentsOfValidatedFindings) {
    const Json stroke_trial = trial("Alteplase in acute stroke", "PHASE3",
                                    "Drug: Alteplase 0.9 mg/kg, Drug: Placebo, Procedure: IV");
    // Each case gives the ranked findings, the cap on how many treatments come back, and an
    // intervention. A non-empty intervention is trimmed and returned alone, whatever the findings
    // hold.
    const struct {
        const char* name;
        std::vector<Json> ranked;
        std::size_t cap;
        const char* intervention;
        Strings expected;
    } cases[] = {
        {"an intervention wins whatever was found",
         {stroke_trial},
         3,
         "  montelukast ",
         {"montelukast"}},
        {"nothing validated: low tiers and a phase 2 trial",
         {paper("Tenecteplase stroke", "Low"), paper("Tenecteplase stroke", "Very low"),
          trial("Tenecteplase stroke", "PHASE2", "Drug: Tenecteplase")},
         3,
         "",
         {}},
        {"type word and dose removed; placebo and short names dropped",
         {stroke_trial},
         3,
         "",
         {"Alteplase"}},
        {"phase text with slashes and spaces",
         {trial("A", "Phase 2/Phase 3", "Biological: Tenecteplase 25 mg."),
          trial("B", "PHASE4", "Device: Stent-retriever 4mm-, Drug: Lidocaine 2%")},
         3,
         "",
         {"Tenecteplase", "Stent-retriever 4mm", "Lidocaine"}},
        {"title words in two validated records, widest first; one record is not enough",
         {paper("Tenecteplase versus alteplase for stroke", "High"),
          paper("Alteplase outcomes", "Low"),
          paper("Stroke thrombectomy 2024 and tenecteplase", "Moderate"),
          paper("Thrombectomy in stroke 2024", "High")},
         3,
         "",
         {"stroke", "tenecteplase", "thrombectomy"}},
        {"named interventions first, a title word already named skipped, then the cap",
         {trial("Tenecteplase for stroke", "PHASE3", "Drug: TENECTEPLASE"),
          paper("Tenecteplase in wake-up stroke", "High"), paper("Wake-up stroke imaging", "High")},
         3,
         "",
         {"TENECTEPLASE", "stroke", "wake-up"}},
        {"the cap",
         {paper("Wake-up stroke imaging", "High"), paper("Wake-up stroke thrombolysis", "High")},
         1,
         "",
         {"wake-up"}},
    };
    // Trace of the title-words case: "stroke" is in all three validated titles, and "tenecteplase"
    // and "thrombectomy" are in two each. "alteplase" is in one "High" and one "Low" record, so it
    // appears in only one validated record and is left out. In the stroke trial, "Drug: Alteplase
    // 0.9 mg/kg" loses its type and dose, "Placebo" is dropped, and "IV" is too short to keep.
    for (const auto& c : cases) {
        EXPECT_EQ(derive_treatments(c.ranked, c.cap, c.intervention), c.expected) << c.name;
    }
}

// A treatment that matches no capability gets " hospital" appended, and an empty one leaves just
// "hospital". One that matches gets the capability's lay phrases appended. "thrombolytic therapy"
// and "clot-busting drugs" land on the same phrases.
TEST(HospitalQuery, JoinsTheFirstMatchingCapabilityAndItsLayPhrases) {
    const struct {
        const char* treatment;
        const char* query;
    } cases[] = {
        {"Alteplase", "Alteplase hospital"},
        {"", "hospital"},
        {"thrombolytic therapy",
         "thrombolytic therapy stroke thrombolytic clot-busting tPA thrombolytic treatment"},
        {"Stent", "Stent pci stent, angioplasty, cath lab, STEMI"},
        {"clot-busting drugs",
         "clot-busting drugs stroke thrombolytic clot-busting tPA thrombolytic treatment"},
    };
    for (const auto& c : cases) EXPECT_EQ(hospital_query(c.treatment), c.query) << c.treatment;
}

TEST(FacilityNamesFromNews, MinesInstitutionalNamesOncePerFacilityUpToTheLimit) {
    const std::vector<Json> news = {
        article("St. Mary's Main Hospital opens CAR-T program"),
        article("Mayo Clinic and Cleveland Clinic expand proton therapy"),
        article("mayo clinic, MAYO CLINIC and Mayo Clinic again"),  // no name in lower case
        article("Children's Hospital of Erie - Riverside Medical Centre adds beds"),
        article("local hospital news"),
    };
    // The leading "St." is dropped, and a name ends at its institution word, so "Children's
    // Hospital of Erie" stops at "Hospital". The dash separates two names in one headline. Mayo
    // Clinic is kept once despite its repeats, and the all-lower-case headline gives nothing.
    EXPECT_EQ(facility_names_from_news(news),
              (Strings{"Mary's Main Hospital", "Mayo Clinic", "Cleveland Clinic",
                       "Children's Hospital", "Riverside Medical Centre"}));
    // A limit of 2 keeps the first two names in the order the headlines give them.
    EXPECT_EQ(facility_names_from_news(news, 2), (Strings{"Mary's Main Hospital", "Mayo Clinic"}));
}

TEST(CountMentions, MatchesTheNameAndTheShorterFormsHeadlinesUse) {
    // The empty title carries an empty url, so the expected lists below also show that a blank
    // headline matches no name.
    const std::vector<Json> news = {
        article("Hoag Memorial Hospital opens stroke unit", "u1"),
        article(""),
        article("Memorial Sloan Kettering trial of CAR-T", "u2"),
        article("UC San Diego study", "u3"),
        article("HOAG MEMORIAL HOSPITAL PRESBYTERIAN FOUNDATION, INC. gala", "u4"),
        article("Mt Sinai St news", "u5"),
    };
    // The first name matches the upper-case headline despite its comma and period. Both Hoag names
    // also match the headline that uses only the first three words.
    const struct {
        const char* name;
        Strings urls;
    } cases[] = {
        {"Hoag Memorial Hospital Presbyterian Foundation Inc", {"u1", "u4"}},
        {"Hoag Memorial Hospital Foundation", {"u1", "u4"}},
        {"Memorial Sloan Kettering Cancer Center", {"u2"}},
        {"UC San Diego Health", {"u3"}},  // first three words, 12 characters
        {"Mt Sinai St Luke's", {}},       // first three words too short to stand alone
        {"Hoag Foundation", {}},          // two words keep their last
        {" - ", {}},
    };
    // Each case checks the matched articles by url, in headline order, and that count agrees with
    // the number of items.
    for (const auto& c : cases) {
        const Mentions found = count_mentions(c.name, news);
        Strings urls;
        for (const Json& item : found.items) urls.push_back(item["url"]);
        EXPECT_EQ(urls, c.urls) << c.name;
        EXPECT_EQ(found.count, c.urls.size()) << c.name;
    }
}

// The expected values fit 30·ln(1+pubs) + 10·ln(1+news), plus a bonus for a local match and its
// service lines. One paper gives 30·ln 2 ≈ 20.79, one headline 10·ln 2 ≈ 6.93, and 1000 papers
// 30·ln 1001 ≈ 207.26. The first case is 53.75 + 10.99 + 18 = 82.74. Negative counts score 0.
TEST(ScoreHospital, WeighsPapersAboveHeadlinesWithLogarithmicDamping) {
    const struct {
        std::int64_t pubs, news;
        bool local;
        std::size_t lines;
        double score;
    } cases[] = {
        {5, 2, true, 2, 82.74}, {1, 0, false, 0, 20.79}, {0, 1, false, 0, 6.93},
        {0, 0, true, 1, 15.0},  {-4, -1, false, 0, 0.0}, {1000, 0, false, 0, 207.26},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(score_hospital(c.pubs, c.news, c.local, c.lines), c.score)
            << c.pubs << " " << c.news;
    }
}

TEST(RankHospitals, MergesByNameDropsRowsWithoutEvidenceAndOrdersByScoreThenName) {
    const Json two_lines = Json::array({Json{{"key", "stroke"}}, Json{{"key", "emergency"}}});
    // The first two rows differ only in case and a trailing period, so they are one facility.
    // "Quiet Regional Hospital" is local and has service lines but no papers and no headlines. The
    // last row has counts but no name.
    const std::vector<Json> rows = {
        row("city general hospital.", 3, 2, false,
            {{"city", ""},
             {"headlines",
              Json::array({article("a", "u1"), article("b", "u2"), article("c", "u3")})}}),
        row("City General Hospital", 5, 0, true,
            {{"city", "Duluth"},
             {"service_lines", two_lines},
             {"headlines", Json::array({article("b", "u2"), article("d", "u4")})}}),
        row("Quiet Regional Hospital", 0, 0, true, {{"service_lines", two_lines}}),
        row("Riverside Medical Center", 0, 1, false),
        row("Beta Clinic", 1, 0, false),
        row("Alpha Clinic", 1, 0, false),
        row("", 9, 9, false),
    };
    const std::vector<Json> ranked = rank_hospitals(rows);
    // The quiet and nameless rows are gone. Alpha and Beta Clinic tie at one paper each, so they
    // fall into name order.
    ASSERT_EQ(names_of(ranked), (Strings{"City General Hospital", "Alpha Clinic", "Beta Clinic",
                                         "Riverside Medical Center"}));
    // The merged row takes the larger counts (5 papers, 2 headlines), the local match and the
    // non-empty city. It therefore scores exactly as the first ScoreHospital case.
    const Json& merged = ranked[0];
    EXPECT_DOUBLE_EQ(merged["score"].get<double>(), 82.74);
    EXPECT_EQ(merged["pub_count"], 5);
    EXPECT_EQ(merged["news_count"], 2);
    EXPECT_EQ(merged["local_match"], true);
    EXPECT_EQ(merged["city"], "Duluth");
    EXPECT_EQ(merged["treatment"], "alteplase");
    // Three headlines come out of the five the two rows carry, u2 being in both, and the third is
    // u3.
    ASSERT_EQ(merged["headlines"].size(), 3u);
    EXPECT_EQ(merged["headlines"][2]["url"], "u3");
    EXPECT_DOUBLE_EQ(ranked[1]["score"].get<double>(), 20.79);
    EXPECT_DOUBLE_EQ(ranked[3]["score"].get<double>(), 6.93);

    // A limit of 2 cuts the list after it is ordered.
    EXPECT_EQ(names_of(rank_hospitals(rows, 2)),
              (Strings{"City General Hospital", "Alpha Clinic"}));
    // A local match alone is not evidence: a row with no papers and no headlines is dropped even
    // when it is the only row.
    EXPECT_TRUE(rank_hospitals({row("Quiet Regional Hospital", 0, 0, true)}).empty());
}

TEST(LocalCandidates, FindsHospitalsOfTheDefaultCorpusForATreatment) {
    EXPECT_TRUE(local_candidates(nullptr, "alteplase").empty());
    // The default corpus gives candidates for a capability phrase. Each must be a named hospital
    // record, and there are at most LOCAL_CANDIDATES of them unless a smaller limit is passed.
    const auto index = testing::default_corpus_index();
    const std::vector<Json> found = local_candidates(index.get(), "thrombolytic therapy");
    ASSERT_FALSE(found.empty());
    EXPECT_LE(found.size(), LOCAL_CANDIDATES);
    for (const Json& record : found) {
        EXPECT_EQ(record.value("kind", ""), "hospital") << record.dump();
        EXPECT_FALSE(record.value("name", "").empty()) << record.dump();
    }
    EXPECT_LE(local_candidates(index.get(), "alteplase", 2).size(), 2u);
}

// Each test gets its own ResearchApiService and a client pointed at it. The client's deidentifier
// has entity recognition on, an empty model and the rule packs from the source tree's data/deid
// folder. requests and requests_to then show exactly what was sent.
class HospitalHandler : public ::testing::Test {
  protected:
    ResearchApiService service;
    std::shared_ptr<ResearchClient> client = std::make_shared<ResearchClient>(
        testing::research_client_options(service),
        std::make_shared<Deidentifier>(
            DeidOptions{.ner_enabled = true,
                        .model = "",
                        .packs_dir = std::filesystem::path(CALVADI_SOURCE_DIR) / "data" / "deid"}));
};

TEST_F(HospitalHandler, RunsOnThePoolWithOneNewsQueryPerTreatmentAndOneCountPerFacility) {
    const std::string treatment = "CAR-T cell therapy for my mom";
    // With a null index there are no offline candidates, so the three tasks are the facility names
    // mined from the service's news window, in headline order.
    const std::vector<HospitalTask> tasks = hospital_tasks(*client, nullptr, treatment);
    Strings hospitals;
    for (const HospitalTask& task : tasks) hospitals.push_back(task.hospital);
    ASSERT_EQ(hospitals, (Strings{"Mary's Main Hospital", "Riverside Medical Center",
                                  "City General Hospital"}));
    EXPECT_EQ(tasks[0].articles, tasks[2].articles);  // one window, shared

    WorkerPool pool(std::make_shared<InProcessBroker>(), 3);
    // Each task is copied into a std::any payload, the form run_batch takes.
    std::vector<std::any> payloads(tasks.begin(), tasks.end());
    const BatchOutcome out = pool.run_batch("hospital", hospital_handler(client),
                                            std::move(payloads), "run-1", {.deadline_s = 10});
    // Shutting down first ensures every request the handlers sent has been recorded before the
    // checks.
    pool.shutdown();
    ASSERT_EQ(out.values.size(), 3u);
    EXPECT_TRUE(out.dead_letters.empty());
    std::vector<Json> rows;
    for (const std::any& value : out.values) rows.push_back(std::any_cast<Json>(value));
    // Values come back in task order, so row i belongs to hospital i.
    EXPECT_EQ(names_of(rows), hospitals);
    const Json& first = rows[0];
    EXPECT_EQ(first["treatment"], treatment);
    EXPECT_GT(first["pub_count"].get<std::int64_t>(), 0);
    EXPECT_EQ(first["news_count"], 1);
    EXPECT_EQ(first["headlines"][0]["title"],
              "St. Mary's Main Hospital opens CAR-T cell therapy program for lymphoma patients");
    // With no offline record behind it, the facility has no local match, an empty city and no
    // service lines.
    EXPECT_EQ(first["local_match"], false);
    EXPECT_EQ(first["city"], "");
    EXPECT_EQ(first["service_lines"], Json::array());
    EXPECT_EQ(rank_hospitals(rows).size(), 3u);

    // The news window once; then one affiliation count per facility, holding the scrubbed
    // treatment and the facility name and nothing else.
    EXPECT_EQ(service.requests_to("/api/v2/doc/doc").size(), 1u);
    const std::vector<testing::ResearchRequest> counts = service.requests_to("/entrez/eutils");
    ASSERT_EQ(counts.size(), 3u);
    std::set<std::string> terms;
    // A request without a term counts as an empty string, so it would fail the set comparison.
    for (const auto& request : counts) terms.insert(request.param("term").value_or(""));
    std::set<std::string> expected;
    for (const std::string& hospital : hospitals) {
        // The treatment reaches the query with "my mom" removed, in parentheses, joined by AND to
        // the quoted facility name with the [AD] tag.
        expected.insert("(CAR-T cell therapy for) AND \"" + hospital + "\"[AD]");
    }
    EXPECT_EQ(terms, expected);
}

TEST_F(HospitalHandler, SendsNothingOnceItsBatchHasGivenUp) {
    const HospitalTask task{
        .treatment = "alteplase", .hospital = "Mayo Clinic", .local = {}, .articles = {}};
    // The flag is already set when the handler is called.
    const std::atomic<bool> cancelled{true};
    // The handler throws instead of returning a row, and the next check shows it did so before any
    // request.
    EXPECT_ANY_THROW(hospital_handler(client)(std::any(task), cancelled));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(HospitalHandler, SendsOnlyFacilityNamesAndTreatmentWords) {
    // The treatment holds a relationship word and a person's name, and the task carries an offline
    // record for the facility. That lets the test check both what hospital_row copies and what it
    // sends.
    const HospitalTask local{.treatment = "alteplase for my mom Jane Doe",
                             .hospital = "Essentia Health St. Mary's Medical Center",
                             .local = {{"name", "Essentia Health St. Mary's Medical Center"},
                                       {"city", "Duluth"},
                                       {"lat", 46.8},
                                       {"service_lines", Json::array({"stroke"})}},
                             .articles = std::make_shared<const std::vector<Json>>()};
    // hospital_row runs directly on this thread, without a pool.
    const Json built = hospital_row(local, *client);
    EXPECT_EQ(built["local_match"], true);
    EXPECT_EQ(built["city"], "Duluth");
    EXPECT_EQ(built["lat"], 46.8);
    // city and lat come from the offline record, and the empty article list gives zero news.
    EXPECT_EQ(built["news_count"], 0);

    const std::vector<testing::ResearchRequest> sent = service.requests();
    // Only the affiliation count is sent, since the task's empty article list needs no news query.
    ASSERT_EQ(sent.size(), 1u);
    const std::string term = sent[0].param("term").value_or("");
    EXPECT_NE(term.find("alteplase"), std::string::npos) << term;
    EXPECT_NE(term.find("\"Essentia Health St. Mary's Medical Center\"[AD]"), std::string::npos)
        << term;
    // Each personal word must be absent from both the raw request line and the decoded term, so no
    // encoding of it gets through.
    for (const char* personal : {"mom", "Jane", "Doe"}) {
        EXPECT_EQ(sent[0].request_line.find(personal), std::string::npos) << sent[0].request_line;
        EXPECT_EQ(term.find(personal), std::string::npos) << term;
    }
}

// Reads the audit file back one JSON record per line. Json::parse throws on a malformed line.
std::vector<Json> audit_lines(const std::filesystem::path& file) {
    std::vector<Json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

// Keeps the records whose "event" starts with "hospitals.", because the pool shares the same sink.
// rfind at position 0 is a starts-with test.
std::vector<Json> stage_events(const std::vector<Json>& lines) {
    std::vector<Json> events;
    for (const Json& line : lines) {
        if (line.value("event", "").rfind("hospitals.", 0) == 0) events.push_back(line);
    }
    return events;
}

TEST_F(HospitalHandler, StageGivesOneRankedBlockPerTreatmentAndAuditsIt) {
    const testing::TempDir dir;
    const auto audit = std::make_shared<AuditSink>(dir.path() / "audit.jsonl");
    WorkerPool pool(std::make_shared<InProcessBroker>(), 3, audit);
    const auto index = testing::default_corpus_index();
    const std::vector<Json> nothing_validated = {paper("Alteplase stroke", "Low"),
                                                 paper("Alteplase stroke", "Low")};

    // The stage gives nothing when disabled, when there is no index, and when nothing validated
    // was found and no treatment was named. The check after these calls shows none of them sent a
    // request.
    EXPECT_TRUE(hospital_blocks(pool, client, index.get(), {}, "alteplase", "r0", audit.get(),
                                {.enabled = false})
                    .empty());
    EXPECT_TRUE(hospital_blocks(pool, client, nullptr, {}, "alteplase", "r0", audit.get()).empty());
    EXPECT_TRUE(hospital_blocks(pool, client, index.get(), nothing_validated, "", "r0", audit.get())
                    .empty());
    EXPECT_TRUE(service.requests().empty());

    // With "thrombolytic therapy" named, the stage runs once. Candidates come from the offline
    // corpus and the news window, and per_treatment keeps four.
    const std::vector<Json> blocks =
        hospital_blocks(pool, client, index.get(), nothing_validated, "thrombolytic therapy", "r1",
                        audit.get(), {.per_treatment = 4});
    // The pool is shut down and the sink closed before reading, so every queued audit line is on
    // disk.
    pool.shutdown();
    audit->close();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]["treatment"], "thrombolytic therapy");
    const Json& hospitals = blocks[0]["hospitals"];
    ASSERT_EQ(hospitals.size(), 4u);
    for (std::size_t i = 1; i < hospitals.size(); ++i) {
        EXPECT_GE(hospitals[i - 1]["score"].get<double>(), hospitals[i]["score"].get<double>());
    }
    EXPECT_EQ(service.requests_to("/api/v2/doc/doc").size(), 1u);
    const std::size_t counts = service.requests_to("/entrez/eutils").size();
    // One news query serves the whole treatment, then one count is sent per candidate, bounded by
    // the two caps together.
    EXPECT_GT(counts, 3u);  // the offline candidates besides the three names in the news
    EXPECT_LE(counts, LOCAL_CANDIDATES + NEWS_MINED_NAMES);

    const std::vector<Json> events = stage_events(audit_lines(dir.path() / "audit.jsonl"));
    // Only the "r1" run leaves stage events, one start and one done. The skipped "r0" calls leave
    // none.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Json{{"corr", "r1"},
                               {"event", "hospitals.start"},
                               {"treatments", Json::array({"thrombolytic therapy"})}}));
    EXPECT_EQ(
        events[1],
        (Json{{"corr", "r1"}, {"event", "hospitals.done"}, {"n_blocks", 1}, {"n_hospitals", 4}}));
}

}  // namespace
}  // namespace calvadi::research
