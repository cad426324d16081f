// The research client against the stand-in: the fan-out search and its merge, the scrub before
// anything is sent, the fault table, a stalled source cut at the deadline, Retry-After, the NCBI
// spacing and one connection pool across worker threads, and `close` under running jobs.
#include "research/research_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/research_api_service.h"
#include "support/research_client_options.h"
#include "support/test_support.h"

namespace calvadi::research {
namespace {

using namespace std::chrono_literals;
using testing::EMPTY_MARKER;
using testing::ResearchApiService;
using testing::ResearchFault;
using Clock = std::chrono::steady_clock;

// The scrub with the recogniser opted out: the keyword reducer alone.
std::shared_ptr<Deidentifier> reducer_only() {
    // Every test except the gate test builds its client with this scrub, so what reaches the
    // service depends on the keyword reducer alone.
    return std::make_shared<Deidentifier>(DeidOptions{.ner_enabled = false});
}

// The NCBI spacing comes from a default-constructed ResearchClientOptions, so the spacing checks
// below measure the default interval; only the timeout varies, 3 s unless given.
ResearchClientOptions options_for(const ResearchApiService& service, double timeout_s = 3) {
    return testing::research_client_options(service, timeout_s,
                                            ResearchClientOptions{}.ncbi_interval_s);
}

// Reads each record's "source" field in result order, so comparing whole vectors checks the merge
// order as well as the count.
std::vector<std::string> sources_of(const Json& results) {
    std::vector<std::string> sources;
    for (const Json& record : results) sources.push_back(record["source"]);
    return sources;
}

TEST(ResearchClient, SearchMergesTheSourcesInOrderUpToEight) {
    ResearchApiService service({.https = true});
    ResearchClient client(options_for(service), reducer_only());
    const Json found = client.search("migraine", "sumatriptan", {"pubmed", "europepmc", "trials"}, 50);
    EXPECT_TRUE(found["errors"].empty()) << found["errors"].dump();
    // Each source gives at most 10 here, up to 30 in all, yet the merged list stops at
    // MOST_MERGED_RECORDS.
    ASSERT_EQ(found["results"].size(), MOST_MERGED_RECORDS);
    // Europe PMC's records lead the merge, so once it supplies eight, no PubMed or trial record
    // survives the cap.
    EXPECT_EQ(sources_of(found["results"]), std::vector<std::string>(8, "europepmc"));
    // k = 50 asks each source for 10 at most.
    EXPECT_EQ(service.requests_to("/europepmc")[0].param("pageSize"), "10");
    EXPECT_EQ(service.requests_to("/entrez/eutils/esearch.fcgi")[0].param("retmax"), "10");
    // The intervention reaches the trials registry in its own query.intr parameter.
    EXPECT_EQ(service.requests_to("/api/v2/studies")[0].param("query.intr"), "sumatriptan");
    // The service was started with https, so every request must have come over TLS and carry the
    // client's user agent.
    for (const auto& request : service.requests()) {
        EXPECT_EQ(request.header("user-agent"), "calvadi-research");
        EXPECT_TRUE(request.tls);
    }

    // Without Europe PMC the PubMed papers come first, then the trials.
    const Json two = client.search("migraine", "", {"trials", "pubmed"}, 2);
    // Asked as trials then pubmed, PubMed still comes first, because the merge order is fixed by
    // source and not by the list passed in; the "trials" source tags its records "clinicaltrials".
    EXPECT_EQ(sources_of(two["results"]),
              (std::vector<std::string>{"pubmed", "pubmed", "clinicaltrials", "clinicaltrials"}));
}

TEST(ResearchClient, AQueryThatScrubsToNothingSendsNothing) {
    ResearchApiService service;
    ResearchClient client(options_for(service), reducer_only());
    // The reducer removes both the relation word and the age, which leaves no query text.
    const Json found = client.search("my mom, 72");
    EXPECT_TRUE(found["results"].empty());
    // The empty query is reported under the key "query" rather than under any source name.
    EXPECT_EQ(found["errors"], Json({{"query", "empty after sanitization"}}));
    // The other entry points answer empty or zero on the same input instead of throwing.
    EXPECT_TRUE(client.search_source("pubmed", "my mom, 72").empty());
    EXPECT_TRUE(client.news_search("my mom").empty());
    EXPECT_EQ(client.publication_count("my mom", "St. Mary's Hospital"), 0);
    EXPECT_TRUE(service.requests().empty());
}

TEST(ResearchClient, TheGateFailsBeforeAnyRequest) {
    ResearchApiService service;
    const testing::TempDir empty_packs;
    // The recogniser is on but the packs directory is empty, so the scrub cannot run.
    ResearchClient client(options_for(service),
                          std::make_shared<Deidentifier>(
                              DeidOptions{.ner_enabled = true, .packs_dir = empty_packs.path()}));
    // Unlike a source failure, this is thrown and not reported in "errors"; nothing has been sent
    // by then.
    EXPECT_THROW(client.search("migraine"), DeidUnavailable);
    EXPECT_THROW(client.search_source("pubmed", "migraine"), DeidUnavailable);
    EXPECT_TRUE(service.requests().empty());
}

TEST(ResearchClient, AFailingSourceIsReportedAndTheOthersStillMerged) {
    struct Case {
        ResearchFault fault;
        const char* error;
    };
    // Each fault set on Europe PMC, paired with the error text that search reports for it.
    // Truncated JSON and an HTML page both count as malformed, and the body cap is 8388608 bytes
    // (8 MiB).
    const Case cases[] = {
        {ResearchFault::status_500, "HTTP 500"},
        {ResearchFault::truncated_json, "malformed JSON"},
        {ResearchFault::html_error, "malformed JSON"},
        {ResearchFault::huge_body, "response body larger than 8388608 bytes"},
        {ResearchFault::redirect, "HTTP 302"},
    };
    ResearchApiService service;
    ResearchClient client(options_for(service), reducer_only());
    for (const Case& c : cases) {
        // Clearing first keeps the previous case's fault from carrying over.
        service.clear_faults();
        service.set_fault("/europepmc", c.fault);
        const Json found = client.search("asthma", "", {"europepmc", "trials"}, 3);
        EXPECT_EQ(found["errors"], Json({{"europepmc", c.error}})) << c.error;
        EXPECT_EQ(sources_of(found["results"]), std::vector<std::string>(3, "clinicaltrials"));
        // Asked on its own, the failing source throws SourceFailed instead of reporting the
        // failure.
        EXPECT_THROW(client.search_source("europepmc", "asthma"), SourceFailed);
    }
    // The 302 was not followed, since the service logged no request to /elsewhere.
    EXPECT_TRUE(service.requests_to("/elsewhere").empty());

    // A real answer without hits is no failure.
    service.clear_faults();
    // EMPTY_MARKER in the query makes the service answer with no hits, and the client returns an
    // empty list without throwing.
    EXPECT_TRUE(client.search_source("europepmc", "asthma " + std::string(EMPTY_MARKER)).empty());
}

TEST(ResearchClient, AStalledSourceIsCutAtTheDeadline) {
    // The service holds a stalled request for 30 s, far beyond the client's 1 s timeout.
    ResearchApiService service({.stall = 30s});
    service.set_fault("/api/v2/studies", ResearchFault::stall);
    ResearchClient client(options_for(service, 1), reducer_only());
    const auto started = Clock::now();
    const Json found = client.search("asthma");
    // The whole search returns within 4 s, so the deadline cut off the stalled trials job instead
    // of waiting for it, and that job is reported as "timeout".
    EXPECT_LT(Clock::now() - started, 4s);
    EXPECT_EQ(found["errors"], Json({{"trials", "timeout"}}));
    EXPECT_EQ(found["results"].size(), MOST_MERGED_RECORDS);
}

TEST(ResearchClient, AJobStillWaitingAtTheDeadlineIsCancelled) {
    // A 429 holds NCBI for 20 s: the PubMed job of the search after it waits in the throttle.
    ResearchApiService service({.retry_after_seconds = 20});
    ResearchClient client(options_for(service, 1), reducer_only());
    // The 429 is served once, on the next request to /entrez.
    service.set_fault("/entrez", ResearchFault::status_429, 1);
    // This first call gets the 429, fails, and starts the 20 s hold on NCBI.
    EXPECT_THROW(client.search_source("pubmed", "asthma"), SourceFailed);
    const auto started = Clock::now();
    // With the 1 s timeout, the PubMed job is still waiting in the throttle when the deadline
    // passes.
    const Json found = client.search("asthma", "", {"pubmed", "trials"}, 2);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(found["errors"], Json({{"pubmed", "timeout"}}));
    EXPECT_EQ(found["results"].size(), 2u);
    // Cancelled, the late job sends nothing when the hold ends.
    std::this_thread::sleep_for(200ms);
    // The one 429 request is all that ever reached /entrez.
    EXPECT_EQ(service.requests_to("/entrez").size(), 1u);
}

TEST(ResearchClient, RetryAfterHoldsThatSourceOnly) {
    // A 1 s Retry-After, given only to the first request to trials.
    ResearchApiService service({.retry_after_seconds = 1});
    ResearchClient client(options_for(service), reducer_only());
    service.set_fault("/api/v2/studies", ResearchFault::status_429, 1);
    EXPECT_THROW(client.search_source("trials", "asthma"), SourceFailed);
    const auto held = Clock::now();
    EXPECT_FALSE(client.search_source("europepmc", "asthma").empty());
    EXPECT_LT(Clock::now() - held, 500ms);  // another source is not held
    // Trials is asked again during its hold and waits out the hold before answering.
    EXPECT_FALSE(client.search_source("trials", "asthma").empty());
    // Measured from just after the 429, the wait is the 1 s hold less a 100 ms margin.
    EXPECT_GE(Clock::now() - held, 900ms);
}

TEST(ResearchClient, WorkerThreadsShareThePoolAndTheNcbiSpacing) {
    ResearchApiService service;
    ResearchClient client(options_for(service), reducer_only());
    constexpr int THREADS = 6;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Each thread makes a PubMed search (two NCBI requests), then a count (one more), then
            // a trials search, which is not an NCBI request.
            if (!client.search_source("pubmed", "asthma", "", 2).empty()) ++answered;
            if (client.publication_count("asthma", "Hospital " + std::to_string(t)) > 0) ++answered;
            if (!client.search_source("trials", "asthma", "", 2).empty()) ++answered;
        });
    }
    for (auto& thread : threads) thread.join();
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(answered, 3 * THREADS);
    // Two requests per search and one per count pass the NCBI throttle one at a time: each
    // arrives at least the spacing after the one before (less a little for the network).
    const std::vector<testing::ResearchRequest> ncbi = service.requests_to("/entrez/eutils");
    // Six threads times three NCBI requests gives 18.
    EXPECT_EQ(ncbi.size(), 3u * THREADS);
    for (std::size_t i = 1; i < ncbi.size(); ++i) {
        EXPECT_GE(ncbi[i].arrived - ncbi[i - 1].arrived, 340ms) << "request " << i;
    }
    // The 17 gaps of about 0.35 s set a floor of about 5.95 s on the whole run.
    EXPECT_GE(elapsed, std::chrono::duration<double>(0.35 * static_cast<double>(ncbi.size() - 1)));
    // At least 24 requests went over at most six connections, so the pool is shared and its
    // connections are reused.
    EXPECT_LE(service.connections(), static_cast<std::size_t>(THREADS));
}

TEST(ResearchClient, NewsAndFacilityLookups) {
    ResearchApiService service;
    ResearchClient client(options_for(service), reducer_only());
    EXPECT_EQ(client.news_search("car-t therapy", 3).size(), 3u);
    EXPECT_EQ(client.news_search_facility("car-t", "St. Mary's (Main) Hospital").size(), 7u);
    // The facility name loses its brackets and is quoted as a phrase placed before the topic.
    EXPECT_EQ(service.requests_to("/api/v2/doc/doc").back().param("query"),
              "\"St. Mary's Main Hospital\" car-t");
    // A name that cleans to nothing yields no results.
    EXPECT_TRUE(client.news_search_facility("car-t", " ( ) ").empty());

    // A GDELT rate notice, served once, makes news_search answer empty instead of throwing.
    service.set_fault("/api/v2/doc/doc", ResearchFault::gdelt_rate_notice, 1);
    EXPECT_TRUE(client.news_search("car-t").empty());
    // The count goes to NCBI, so the news fault does not touch it; when NCBI fails, the count
    // answers 0.
    EXPECT_GT(client.publication_count("car-t", "St. Mary's Hospital"), 0);
    service.set_fault("/entrez", ResearchFault::status_500, 1);
    EXPECT_EQ(client.publication_count("car-t", "St. Mary's Hospital"), 0);
}

TEST(ResearchClient, FacilityNamesAreCleanedNotScrubbed) {
    const std::pair<const char*, std::string> cases[] = {
        {"St. Mary's (Main) Hospital", "St. Mary's Main Hospital"},
        {" \"Mayo\"  {Clinic}\t[Rochester] ", "Mayo Clinic Rochester"},
        {"()", ""},
        {"Texas Children's Hospital", "Texas Children's Hospital"},
    };
    // Brackets, braces and quotes are removed, whitespace is folded and trimmed, and apostrophes
    // and words are kept, so the name is cleaned but not scrubbed.
    for (const auto& [name, cleaned] : cases) EXPECT_EQ(clean_facility_name(name), cleaned);
    EXPECT_EQ(clean_facility_name(std::string(200, 'a')).size(), FACILITY_NAME_CHARS);
}

TEST(ResearchClient, CloseLeavesRunningJobsTheirClient) {
    // Trials answers only after 500 ms while close comes at 150 ms, so the close lands in the
    // middle of a request.
    ResearchApiService service({.fault_delay = 500ms});
    ResearchClient client(options_for(service), reducer_only());
    service.set_fault("/api/v2/studies", ResearchFault::delay);
    std::thread closer([&] {
        std::this_thread::sleep_for(150ms);
        client.close();
    });
    const Json found = client.search("asthma", "", {"trials"}, 2);
    closer.join();
    EXPECT_TRUE(found["errors"].empty()) << found["errors"].dump();
    EXPECT_EQ(found["results"].size(), 2u);
    // The next call opens a new client.
    EXPECT_EQ(client.search("asthma", "", {"trials"}, 1)["results"].size(), 1u);
}

}  // namespace
}  // namespace calvadi::research
