// The source adapters on every recorded sample, served by the research stand-in, and on the
// answers that trip them: ids and counts as text, summaries keyed beside "uids", no esummary after
// an empty esearch, abstract markup, trials without phases, news answered in plain text, faults.
#include "research/adapters.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/http_client.h"
#include "base/text.h"
#include "base/utf8.h"
#include "support/research_api_service.h"

namespace calvadi::research {
namespace {

using testing::EMPTY_MARKER;
using testing::ResearchApiService;
using testing::ResearchFault;

class Adapters : public ::testing::Test {
  protected:
    ResearchApiService service{{.https = true}};
    // Members are built in declaration order, so service exists before this line calls
    // service.ca_file(). Putting client above service would read the CA path from a service that
    // is not yet built.
    http::PooledClient client{{.user_agent = "calvadi-research", .ca_file = service.ca_file()}};
    Fetch fetch = [this](const std::string& url) { return client.get(url); };

    // Indexes records by a string field, so tests can pick records by id rather than by their
    // position. at() throws when a record lacks the key. On a duplicate key, the later record
    // replaces the earlier one.
    static std::map<std::string, Json> by(const std::vector<Json>& records, const char* key) {
        std::map<std::string, Json> indexed;
        for (const Json& record : records) indexed[record.at(key).get<std::string>()] = record;
        return indexed;
    }
};

// The set of labels accepted for any paper record. Every expected label checked in this file is
// one of these.
const std::set<std::string> PAPER_LABELS = {"meta-analysis", "randomized-controlled-trial", "review",
                                            "case-report",   "preprint",                    "article"};

TEST_F(Adapters, PubmedEverySummaryInSearchOrder) {
    const SourceResult found = pubmed_search(fetch, service.pubmed_base(), "pembrolizumab", 10, "");
    ASSERT_EQ(found.error, "");
    ASSERT_EQ(found.records.size(), 6u);
    for (const Json& paper : found.records) {
        // Converting to std::string needs pmid to be a JSON string, so this line also checks that
        // ids come out as text.
        const std::string pmid = paper["pmid"];
        EXPECT_EQ(paper["kind"], "research_paper");
        EXPECT_EQ(paper["source"], "pubmed");
        EXPECT_EQ(paper["url"], "https://pubmed.ncbi.nlm.nih.gov/" + pmid + "/");
        EXPECT_EQ(paper["abstract"], "");
        EXPECT_EQ(paper["year"], "2026");
        // The authors field is a ", "-joined list of at most four names; the record checked below
        // has exactly four.
        EXPECT_LE(split(paper["authors"].get<std::string>(), ", ").size(), 4u);
        EXPECT_TRUE(PAPER_LABELS.contains(paper["evidence"])) << paper["evidence"];
    }
    const auto papers = by(found.records, "pmid");
    const Json& rsc = papers.at("42846100");
    EXPECT_EQ(rsc["authors"], "Batool A, Jabar T, Fatima SM, Waji-Ul-Hassan SM");
    EXPECT_EQ(rsc["journal"], "RSC advances");
    EXPECT_EQ(rsc["doi"], "10.1039/d6ra08252a");
    EXPECT_EQ(papers.at("42885310")["evidence"], "review");
    // The publication types here include a phase I/II trial, and the label still falls through to
    // article rather than randomized-controlled-trial.
    EXPECT_EQ(papers.at("42126144")["evidence"], "article");  // a phase I/II trial is no RCT

    const auto sent = service.requests_to("/entrez/eutils/esearch.fcgi");
    ASSERT_EQ(sent.size(), 1u);
    // With an empty email argument (the last ""), the adapter sends the placeholder address.
    EXPECT_EQ(sent[0].param("email"), std::string(NCBI_PLACEHOLDER_EMAIL));
    EXPECT_EQ(sent[0].param("tool"), "calvadi");
    EXPECT_EQ(sent[0].param("retmax"), "10");
    const auto summary = service.requests_to("/entrez/eutils/esummary.fcgi");
    ASSERT_EQ(summary.size(), 1u);
    // All six ids travel in a single esummary call, joined by commas.
    EXPECT_EQ(split(*summary[0].param("id"), ",").size(), 6u);
}

TEST_F(Adapters, EuropePmcPapersWithCleanAbstracts) {
    const SourceResult found = europepmc_search(fetch, service.europepmc_base(), "cancer", 25);
    ASSERT_EQ(found.error, "");
    ASSERT_EQ(found.records.size(), 25u);
    for (const Json& paper : found.records) {
        EXPECT_EQ(paper["source"], "europepmc");
        EXPECT_EQ(paper["url"], "https://pubmed.ncbi.nlm.nih.gov/" + paper["pmid"].get<std::string>() + "/");
        const std::string abstract = paper["abstract"];
        // ABSTRACT_CHARS is compared with utf8_length, so the limit counts code points, not bytes.
        EXPECT_LE(utf8_length(abstract), ABSTRACT_CHARS);
        EXPECT_TRUE(is_valid_utf8(abstract));
        for (const char* tag : {"<h4>", "</h4>", "<i>", "</sub>", "<b>"})
            EXPECT_EQ(abstract.find(tag), std::string::npos) << tag;
        EXPECT_TRUE(PAPER_LABELS.contains(paper["evidence"]));
    }
    const auto papers = by(found.records, "pmid");
    // A "Systematic Review" type is labelled meta-analysis, by the same first-match rule tested at
    // the end of this file.
    EXPECT_EQ(papers.at("39212676")["evidence"], "meta-analysis");  // "Systematic Review"
    EXPECT_EQ(papers.at("40464630")["evidence"], "review");
    EXPECT_EQ(papers.at("39709209")["evidence"], "article");
    EXPECT_EQ(papers.at("39709209")["journal"], "Lancet (London, England)");
    EXPECT_EQ(papers.at("39709209")["year"], "2025");
    // A paper without a DOI gets an empty doi string, not a missing field.
    EXPECT_EQ(papers.at("39038316")["doi"], "");
    const std::string flexible = papers.at("40468710")["abstract"];
    EXPECT_TRUE(flexible.starts_with("Objective This study")) << flexible.substr(0, 40);
    // The thin spaces (U+2009) around "<" show that a "<" which opens no tag survives the
    // stripping of markup.
    EXPECT_NE(flexible.find("p\u2009<\u2009.001"), std::string::npos);  // a bare "<" stays
    EXPECT_NE(papers.at("40420324")["abstract"].get<std::string>().find("groups. (p <.01). However"),
              std::string::npos);
    // resultType=core asks for the fuller records; the service test shows only these carry
    // journalInfo.
    EXPECT_EQ(service.requests_to("/europepmc")[0].param("resultType"), "core");
}

// The evidence text is "trial-", then the lowercased phase, then the lowercased status in
// brackets. For example, PHASE2 and completed give "trial-phase2 (completed)". A missing phase
// keeps the sample's own spelling, which may be "N/A" or "NA".
TEST_F(Adapters, TrialsWithAndWithoutPhases) {
    const SourceResult found = trials_search(fetch, service.ctgov_base(), "asthma", "", 10);
    ASSERT_EQ(found.error, "");
    ASSERT_EQ(found.records.size(), 6u);
    struct Case {
        const char* nct_id;
        const char* phase;
        const char* evidence;
        const char* interventions;
    };
    const Case cases[] = {
        {"NCT02210780", "PHASE2", "trial-phase2 (completed)", "Dupilumab, Placebo"},
        {"NCT03475563", "N/A", "trial-n/a (unknown)", "Coronary angioplasty with stent implantation"},
        {"NCT06171568", "N/A", "trial-n/a (not_yet_recruiting)", "Tests and questionnaires"},
        {"NCT04207047", "NA", "trial-na (unknown)", "Genius, eC02, PicoPlus, LaseMD"},
    };
    const auto trials = by(found.records, "nct_id");
    for (const Case& c : cases) {
        const Json& trial = trials.at(c.nct_id);
        EXPECT_EQ(trial["kind"], "clinical_trial");
        EXPECT_EQ(trial["phase"], c.phase) << c.nct_id;
        EXPECT_EQ(trial["evidence"], c.evidence) << c.nct_id;
        EXPECT_EQ(trial["interventions"], c.interventions) << c.nct_id;
        EXPECT_EQ(trial["url"], std::string("https://clinicaltrials.gov/study/") + c.nct_id);
    }
    EXPECT_EQ(trials.at("NCT02210780")["conditions"], "Atopic Dermatitis");
    // With no intervention given, the query.intr parameter is left out entirely rather than sent
    // empty.
    EXPECT_FALSE(service.requests_to("/api/v2/studies")[0].param("query.intr"));

    // The second search is the second entry in the log, and its intervention goes out as
    // query.intr.
    trials_search(fetch, service.ctgov_base(), "asthma", "dupilumab", 2);
    EXPECT_EQ(service.requests_to("/api/v2/studies")[1].param("query.intr"), "dupilumab");
}

TEST_F(Adapters, NewsItemsAndAffiliationCount) {
    const SourceResult news = gdelt_news(fetch, service.gdelt_base(), "hospital", 500);
    ASSERT_EQ(news.error, "");
    ASSERT_EQ(news.records.size(), 7u);
    for (const Json& item : news.records) {
        EXPECT_EQ(item["kind"], "news");
        EXPECT_FALSE(item["url"].get<std::string>().empty());
        EXPECT_FALSE(item["date"].get<std::string>().empty());
    }
    EXPECT_EQ(news.records.front()["country"], "India");
    EXPECT_EQ(service.requests_to("/api/v2/doc/doc")[0].param("maxrecords"), "50");

    // The affiliation is trimmed, its inner double quotes are dropped, and it is quoted and tagged
    // [AD]. The result is ANDed with the bracketed query. retmax 0 is sent because only the total
    // count is wanted.
    const CountResult count = pubmed_affiliation_count(fetch, service.pubmed_base(), "car-t",
                                                       " St. Mary's \"Main\" Hospital ", "me@x.org");
    EXPECT_EQ(count.error, "");
    EXPECT_EQ(count.count, 8704);  // sent as the text "8704"
    const auto sent = service.requests_to("/entrez/eutils/esearch.fcgi").back();
    EXPECT_EQ(sent.param("term"), "(car-t) AND \"St. Mary's Main Hospital\"[AD]");
    EXPECT_EQ(sent.param("retmax"), "0");
    EXPECT_EQ(sent.param("email"), "me@x.org");
    // An affiliation made only of quotes is empty after stripping, and the count comes back as 0.
    EXPECT_EQ(pubmed_affiliation_count(fetch, service.pubmed_base(), "car-t", "\"\"", "").count, 0);
}

// EMPTY_MARKER in the query makes each service give its own empty answer. An empty answer must be
// read as no records, not as an error.
TEST_F(Adapters, EmptyAnswersAreNoRecordsAndNoError) {
    const std::string empty = "migraine " + std::string(EMPTY_MARKER);
    const SourceResult results[] = {
        pubmed_search(fetch, service.pubmed_base(), empty, 5, ""),
        europepmc_search(fetch, service.europepmc_base(), empty, 5),
        trials_search(fetch, service.ctgov_base(), empty, "", 5),
        gdelt_news(fetch, service.gdelt_base(), empty, 5),
    };
    for (const SourceResult& result : results) {
        EXPECT_EQ(result.error, "");
        EXPECT_TRUE(result.records.empty());
    }
    // An esearch with no ids must not be followed by an esummary call.
    EXPECT_TRUE(service.requests_to("/entrez/eutils/esummary.fcgi").empty());
}

// Each fault is armed for one response on the trials path and the Europe PMC path. The single
// request made to each path uses it up before the next case arms the next fault.
TEST_F(Adapters, FaultsGiveAnErrorTextAndNoRecords) {
    struct Case {
        ResearchFault fault;
        std::string error;  // a part of the error text; empty: the answer still counts
    };
    const Case cases[] = {
        {ResearchFault::status_500, "HTTP 500"},
        {ResearchFault::status_503, "HTTP 503"},
        {ResearchFault::status_429, "HTTP 429"},
        {ResearchFault::truncated_json, "malformed JSON"},
        {ResearchFault::html_error, "malformed JSON"},
        {ResearchFault::huge_body, "larger than"},
        {ResearchFault::redirect, "HTTP 302"},
        {ResearchFault::invalid_utf8, ""},
    };
    // For invalid_utf8 the expected text is empty, so the adapters must still return all three
    // records with no error.
    for (const Case& c : cases) {
        const std::string name(testing::research_fault_name(c.fault));
        service.set_fault("/api/v2/studies", c.fault, 1);
        service.set_fault("/europepmc", c.fault, 1);
        const SourceResult trials = trials_search(fetch, service.ctgov_base(), "asthma", "", 3);
        const SourceResult papers = europepmc_search(fetch, service.europepmc_base(), "asthma", 3);
        for (const SourceResult* result : {&trials, &papers}) {
            if (c.error.empty()) {
                EXPECT_EQ(result->error, "") << name;
                EXPECT_EQ(result->records.size(), 3u) << name;
            } else {
                EXPECT_NE(result->error.find(c.error), std::string::npos) << name << ": " << result->error;
                EXPECT_TRUE(result->records.empty()) << name;
            }
        }
    }
    // No request reached the redirect target, so neither adapter followed the 302.
    EXPECT_TRUE(service.requests_to("/elsewhere").empty());

    // A GDELT plain-text rate notice or keyword complaint counts as an empty result, not an error.
    // This holds even though the service test shows the rate notice arrives as HTTP 429.
    for (const ResearchFault fault :
         {ResearchFault::gdelt_rate_notice, ResearchFault::gdelt_keyword_error}) {
        service.set_fault("/api/v2/doc/doc", fault, 1);
        const SourceResult news = gdelt_news(fetch, service.gdelt_base(), "x", 5);
        EXPECT_EQ(news.error, "");
        EXPECT_TRUE(news.records.empty());
    }
}

// Answers the stand-in does not hold, from a fetch that hands back one body.
TEST(AdapterEdges, EuropePmcWithoutPmidAbstractCutAndSinglePubType) {
    // Known tags are removed and whitespace runs collapse to single spaces. The title is trimmed
    // too. The unknown tag survives, giving "Background a <unknown> é".
    std::string abstract = "<h4>Background</h4><span class=\"x\">a</span>\n\t<unknown> ";
    // 1600 two-byte characters run past ABSTRACT_CHARS. Cutting by code points keeps the result
    // valid UTF-8, where a cut by bytes could split one of them.
    for (int i = 0; i < 1600; ++i) abstract += "\u00e9";  // two bytes each: a cut may split one
    const Json body = {{"resultList",
                        {{"result",
                          {{{"title", " Title "},
                            {"doi", "10.1/x"},
                            {"pubYear", 2024},
                            {"journalTitle", "J"},
                            {"pubType", "case report"},
                            {"abstractText", abstract}}}}}}};
    // This fetch ignores the URL and always answers 200 with the fixed body, so the
    // example.invalid base is never contacted.
    const Fetch fetch = [&](const std::string&) {
        http::Response response;
        response.status = 200;
        response.body = body.dump();
        return response;
    };
    const SourceResult found = europepmc_search(fetch, "https://example.invalid", "q", 5);
    ASSERT_EQ(found.records.size(), 1u);
    const Json& paper = found.records[0];
    EXPECT_EQ(paper["title"], "Title");
    // Without a pmid, the url falls back to the doi.org link.
    EXPECT_EQ(paper["url"], "https://doi.org/10.1/x");
    // The numeric pubYear comes out as the string "2024".
    EXPECT_EQ(paper["year"], "2024");
    EXPECT_EQ(paper["journal"], "J");
    // A single pubType string, rather than a list, still maps to a label: "case report" becomes
    // case-report.
    EXPECT_EQ(paper["evidence"], "case-report");
    const std::string cut = paper["abstract"];
    EXPECT_TRUE(cut.starts_with("Background a <unknown> \u00e9")) << cut.substr(0, 30);
    EXPECT_EQ(utf8_length(cut), ABSTRACT_CHARS);
    EXPECT_TRUE(is_valid_utf8(cut));
}

// The label follows the order of the rules, not the order of the types. Meta-analysis beats Review
// even when Review comes first, and an RCT beats Review. An empty list falls to article.
TEST(AdapterEdges, EvidenceLabelTakesTheFirstRuleThatMatches) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"Review", "Meta-Analysis"}, "meta-analysis"},
        {{"Randomized Controlled Trial", "Review"}, "randomized-controlled-trial"},
        {{"Systematic Review"}, "meta-analysis"},
        {{"Case Reports"}, "case-report"},
        {{"Preprint"}, "preprint"},
        {{}, "article"},
    };
    for (const auto& [types, label] : cases) EXPECT_EQ(evidence_label(types), label);
}

}  // namespace
}  // namespace calvadi::research
