// The research API stand-in, seen through the program's own HTTP client: each service's answers
// over http and https, counts cut, the empty marker, every fault, and connections counted under
// keep-alive.
#include "support/research_api_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/http_client.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "support/test_support.h"

namespace calvadi::testing {
namespace {

using json::Json;
using namespace std::chrono_literals;

http::Response get(const ResearchApiService& service, const std::string& url,
                   bool follow_redirects = true) {
    http::Request request{.url = url, .ca_file = service.ca_file()};
    request.follow_redirects = follow_redirects;
    request.timeout = 10s;
    return http::perform(request);
}

// Fails the test unless the transfer succeeds with status 200. Json::parse then throws on any body
// that is not JSON.
Json get_json(const ResearchApiService& service, const std::string& url) {
    const auto response = get(service, url);
    EXPECT_TRUE(response.ok()) << url << ": " << response.error;
    EXPECT_EQ(response.status, 200) << url;
    return Json::parse(response.body);
}

// The parameter picks the scheme: false serves plain http, true serves https.
class EachScheme : public ::testing::TestWithParam<bool> {};

TEST_P(EachScheme, EveryServiceReplaysItsSamplesCutToTheCountAskedFor) {
    ResearchApiService service({.https = GetParam()});
    ASSERT_EQ(service.base_url().starts_with("https://"), GetParam());

    // Both "%20" and "+" decode to spaces, so the logged term becomes "heart failure AND x".
    const Json search = get_json(service, service.pubmed_base() +
                                              "/esearch.fcgi?db=pubmed&term=heart%20failure"
                                              "+AND+x&retmax=2&retmode=json");
    const auto& ids = search["esearchresult"]["idlist"];
    ASSERT_EQ(ids.size(), 2u);
    // count and retmax come back as JSON strings, the text form the adapter test depends on.
    EXPECT_TRUE(search["esearchresult"]["count"].is_string());
    EXPECT_EQ(search["esearchresult"]["retmax"], "2");

    // The joined ids are percent-escaped, so the comma reaches the service as an escaped
    // separator.
    const std::string joined = ids[0].get<std::string>() + "," + ids[1].get<std::string>();
    const Json summary =
        get_json(service, service.pubmed_base() + "/esummary.fcgi?db=pubmed&retmode=json&id=" +
                              http::escape_url_component(joined));
    // uids repeats the ids in the order asked, and each id also keys its own summary object beside
    // uids.
    EXPECT_EQ(summary["result"]["uids"], ids);
    EXPECT_TRUE(summary["result"][ids[1].get<std::string>()]["title"].is_string());

    const Json papers = get_json(service, service.europepmc_base() +
                                              "/search?query=x&format=json&pageSize=3&"
                                              "resultType=core");
    EXPECT_EQ(papers["resultList"]["result"].size(), 3u);
    EXPECT_TRUE(papers["resultList"]["result"][0].contains("journalInfo"));  // core, not lite
    // Without resultType=core the lite form is served, and it lacks journalInfo.
    const Json lite = get_json(service, service.europepmc_base() + "/search?query=x&pageSize=1");
    EXPECT_FALSE(lite["resultList"]["result"][0].contains("journalInfo"));

    const Json trials =
        get_json(service, service.ctgov_base() + "/studies?query.cond=x&pageSize=4");
    ASSERT_EQ(trials["studies"].size(), 4u);
    EXPECT_TRUE(trials["studies"][0]["protocolSection"]["identificationModule"].contains("nctId"));

    const Json news =
        get_json(service, service.gdelt_base() + "?query=x&mode=artlist&format=json&maxrecords=1");
    EXPECT_EQ(news["articles"].size(), 1u);

    // Each log entry keeps whether TLS was used, the decoded parameters, the raw request line and
    // the status sent back.
    const auto seen = service.requests_to("/entrez/eutils/esearch.fcgi");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].tls, GetParam());
    EXPECT_EQ(seen[0].param("term"), "heart failure AND x");
    EXPECT_TRUE(seen[0].request_line.starts_with("GET /entrez/eutils/esearch.fcgi?db=pubmed&"))
        << seen[0].request_line;
    EXPECT_EQ(seen[0].status, 200);
    // Six requests in all: esearch, esummary, two Europe PMC searches, one trials search and one
    // GDELT search.
    EXPECT_EQ(service.requests().size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, EachScheme, ::testing::Values(false, true));

// retmax=0 with an [AD] term returns only a count: the id list is empty, and the count is positive
// even past the held samples.
TEST(ResearchApiService, CountsBeyondTheSamplesAndTheAffiliationCount) {
    ResearchApiService service;
    const Json count = get_json(
        service, service.pubmed_base() + "/esearch.fcgi?term=a%20AND%20%22b%22%5BAD%5D&retmax=0");
    EXPECT_TRUE(count["esearchresult"]["idlist"].empty());
    EXPECT_GT(std::stoll(count["esearchresult"]["count"].get<std::string>()), 0);

    const Json all = get_json(service, service.pubmed_base() + "/esearch.fcgi?term=a&retmax=50");
    EXPECT_EQ(all["esearchresult"]["idlist"].size(), 6u);  // every PMID with a summary

    // Unknown ids are left out of an esummary answer.
    const Json summary =
        get_json(service, service.pubmed_base() + "/esummary.fcgi?id=1," +
                              all["esearchresult"]["idlist"][5].get<std::string>());
    // Id 1 is unknown and is dropped, leaving only the sixth known id.
    EXPECT_EQ(summary["result"]["uids"].size(), 1u);

    const Json news = get_json(service, service.gdelt_base() + "?query=x&maxrecords=50");
    const auto& articles = news["articles"];
    ASSERT_EQ(articles.size(), 7u);
    EXPECT_NE(articles.back()["title"].get<std::string>().find("Hospital"), std::string::npos);
    EXPECT_EQ(get_json(service, service.ctgov_base() + "/studies?query.cond=x")["studies"].size(),
              6u);
}

// The marker matches in any case and in any parameter: ZZZEMPTY in term, zzzempty in query and
// query.intr. Each service has its own empty shape. PubMed gives the string "0" plus a
// warninglist, Europe PMC gives a numeric hitCount of 0, trials give an empty studies list, and
// GDELT has no articles key at all.
TEST(ResearchApiService, TheEmptyMarkerGivesEachServicesEmptyAnswer) {
    ResearchApiService service;
    const Json search =
        get_json(service, service.pubmed_base() + "/esearch.fcgi?term=ZZZEMPTY%20stroke&retmax=5");
    EXPECT_EQ(search["esearchresult"]["count"], "0");
    EXPECT_TRUE(search["esearchresult"]["idlist"].empty());
    EXPECT_TRUE(search["esearchresult"].contains("warninglist"));

    const Json papers = get_json(service, service.europepmc_base() + "/search?query=zzzempty");
    EXPECT_EQ(papers["hitCount"], 0);
    EXPECT_TRUE(papers["resultList"]["result"].empty());

    const Json trials =
        get_json(service, service.ctgov_base() + "/studies?query.cond=x&query.intr=zzzempty");
    EXPECT_TRUE(trials["studies"].empty());

    const Json news = get_json(service, service.gdelt_base() + "?query=zzzempty");
    EXPECT_FALSE(news.contains("articles"));
}

// Json::accept checks the syntax without throwing, so a malformed body can be asserted on rather
// than aborting the test.
bool valid_json(const std::string& text) { return Json::accept(text); }

TEST(ResearchApiService, EachFaultPlaysOnItsPathForTheRequestsArmed) {
    // Short fault_delay and stall values keep the cases quick. None of these cases waits on them.
    ResearchApiService service({.https = true, .fault_delay = 300ms, .stall = 400ms});
    const std::string trials = service.ctgov_base() + "/studies?query.cond=x&pageSize=2";
    const std::string papers = service.europepmc_base() + "/search?query=x&pageSize=2";
    const std::string news = service.gdelt_base() + "?query=x&maxrecords=2";

    // Each case names the fault, the URL whose path it is armed on, the expected status and any
    // extra checks on the answer.
    struct Case {
        ResearchFault fault;
        std::string url;
        long status;
        std::function<void(const http::Response&)> check;
    };
    const std::vector<Case> cases = {
        {ResearchFault::status_429, trials, 429,
         [](const auto& r) { EXPECT_EQ(r.header("Retry-After"), "1"); }},
        {ResearchFault::status_500, trials, 500, [](const auto&) {}},
        {ResearchFault::status_503, papers, 503,
         [](const auto& r) { EXPECT_EQ(r.header("Retry-After"), "1"); }},
        {ResearchFault::truncated_json, papers, 200,
         [](const auto& r) { EXPECT_FALSE(valid_json(r.body)); }},
        {ResearchFault::html_error, trials, 200,
         [](const auto& r) {
             EXPECT_EQ(r.header("Content-Type"), "application/json");
             EXPECT_TRUE(r.body.starts_with("<!DOCTYPE html>"));
         }},
        {ResearchFault::redirect, trials, 302,
         [&](const auto& r) {
             EXPECT_EQ(r.header("Location"), service.base_url() +
                                                 "/elsewhere/api/v2/studies"
                                                 "?query.cond=x&pageSize=2");
         }},
        {ResearchFault::invalid_utf8, papers, 200,
         [](const auto& r) {
             EXPECT_NE(r.body.find("\xff\xfe"), std::string::npos);
             EXPECT_FALSE(valid_json(r.body));
         }},
        {ResearchFault::gdelt_rate_notice, news, 429,
         [](const auto& r) { EXPECT_TRUE(r.body.starts_with("Please limit requests")); }},
        {ResearchFault::gdelt_keyword_error, news, 200,
         [](const auto& r) {
             EXPECT_TRUE(r.body.starts_with("One or more of your keywords"));
             EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(research_fault_name(c.fault)));
        // The fault on another service's path does not touch this one; the armed one plays once.
        service.set_fault("/entrez/eutils", ResearchFault::status_500);
        // The path is the part of the URL after the base and before '?'. For the trials URL that
        // is "/api/v2/studies".
        service.set_fault(
            c.url.substr(service.base_url().size(), c.url.find('?') - service.base_url().size()),
            c.fault, 1);
        // Redirects are not followed here, so the 302 and its Location header are seen directly.
        const auto faulty = get(service, c.url, false);
        ASSERT_TRUE(faulty.ok()) << faulty.error;
        EXPECT_EQ(faulty.status, c.status);
        c.check(faulty);
        // The fault was armed for one response, so the next request gets a normal 200 JSON answer.
        const auto after = get(service, c.url, false);
        EXPECT_EQ(after.status, 200);
        EXPECT_TRUE(valid_json(after.body));
        // This also removes the unlimited PubMed fault, which the next iteration arms again.
        service.clear_faults();
    }
}

TEST(ResearchApiService, SlowFaultsDelayStallAndFloodTheClient) {
    ResearchApiService service({.fault_delay = 300ms, .stall = 2s});
    const std::string url = service.ctgov_base() + "/studies?pageSize=1";

    // Armed with no count, the delay applies to every request on the path until it is cleared.
    service.set_fault("/api/v2/studies", ResearchFault::delay);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get(service, url).status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    service.set_fault("/api/v2", ResearchFault::stall);  // the longer prefix still wins
    EXPECT_EQ(get(service, url).status, 200);

    // With the studies entry gone, the shorter "/api/v2" stall now governs this path.
    service.clear_fault("/api/v2/studies");
    // No CA file is needed because this service runs plain http. The 500 ms timeout is shorter
    // than the 2 s stall, so perform fails well before the stall ends.
    http::Request stalled{.url = url};
    stalled.timeout = 500ms;
    started = std::chrono::steady_clock::now();
    const auto cut = http::perform(stalled);
    EXPECT_FALSE(cut.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    service.clear_faults();
    // The "/" prefix matches every path, and the huge body is sent once.
    service.set_fault("/", ResearchFault::huge_body, 1);
    std::size_t received = 0;
    http::Request flood{.url = url};
    // Returning true from on_body keeps the transfer going. Counting the chunks checks that
    // exactly HUGE_BODY_BYTES arrive.
    flood.on_body = [&](std::string_view chunk) {
        received += chunk.size();
        return true;
    };
    const auto huge = http::perform(flood);
    ASSERT_TRUE(huge.ok()) << huge.error;
    EXPECT_EQ(received, HUGE_BODY_BYTES);
}

TEST(ResearchApiService, RedirectTargetIsServedAndLogged) {
    ResearchApiService service;
    service.set_fault("/api/v2/doc/doc", ResearchFault::redirect);
    const Json news = get_json(service, service.gdelt_base() + "?query=x&maxrecords=2");
    EXPECT_EQ(news["articles"].size(), 2u);
    // The followed redirect shows up in the log under the /elsewhere path.
    EXPECT_EQ(service.requests_to("/elsewhere/api/v2/doc/doc").size(), 1u);
}

// One StreamingClient reuses its connection, so three requests count as one connection. Each
// one-off get opens its own, which brings the total to 3.
TEST(ResearchApiService, NewConnectionsAreCountedAndKeptAliveOnesAreNot) {
    ResearchApiService service({.https = true});
    http::StreamingClient pooled;  // one libcurl connection cache for all its requests
    for (int i = 0; i < 3; ++i) {
        const auto response = pooled.perform(
            {.url = service.ctgov_base() + "/studies?pageSize=1", .ca_file = service.ca_file()});
        ASSERT_TRUE(response.ok()) << response.error;
    }
    EXPECT_EQ(service.connections(), 1u);
    for (int i = 0; i < 2; ++i) get(service, service.gdelt_base() + "?query=x");
    EXPECT_EQ(service.connections(), 3u);
    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 5u);
    // Requests 0 and 2 share a connection id, while the two one-off gets (3 and 4) each have their
    // own.
    EXPECT_EQ(seen[2].connection, seen[0].connection);
    EXPECT_NE(seen[4].connection, seen[3].connection);

    // clear_log resets both the request list and the connection count.
    service.clear_log();
    EXPECT_EQ(service.connections(), 0u);
    EXPECT_TRUE(service.requests().empty());
}

// Each thread has its own StreamingClient, so 30 requests need exactly six connections. answered
// is atomic because the threads increment it at the same time.
TEST(ResearchApiService, ConcurrentPooledClientsEachOpenOneConnection) {
    ResearchApiService service;
    constexpr int THREADS = 6;
    constexpr int REQUESTS = 5;
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            http::StreamingClient pooled;
            for (int i = 0; i < REQUESTS; ++i) {
                const auto response =
                    pooled.perform({.url = service.pubmed_base() + "/esearch.fcgi?term=x"});
                if (response.ok() && response.status == 200) ++answered;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered, THREADS * REQUESTS);
    EXPECT_EQ(service.requests().size(), std::size_t{THREADS * REQUESTS});
    EXPECT_EQ(service.connections(), std::size_t{THREADS});
}

// The program tests start from outside: base URLs on its first lines, then one JSON reply per
// command line.
TEST(ResearchApiServiceProgram, PrintsItsBaseUrlsAndFollowsCommands) {
    TempDir dir;
    const std::string commands = (dir.path() / "commands").string();
    ASSERT_EQ(mkfifo(commands.c_str(), 0600), 0);
    // In sh -c the words after the script become $0 and $1. The shell's redirect opens the FIFO
    // for reading, which blocks until a writer opens it.
    ChildProcess program(
        {"/bin/sh", "-c", "exec \"$0\" < \"$1\"", RESEARCH_API_SERVICE_BINARY, commands});
    // Opening for writing blocks until the program's shell has opened the read end. This pairs
    // with the redirect above.
    const int to_program = open(commands.c_str(), O_WRONLY);  // once the program reads it
    ASSERT_GE(to_program, 0);
    const auto command = [&](const std::string& line) {
        const std::string sent = line + "\n";
        EXPECT_EQ(write(to_program, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        return program.read_line(10s).value_or("");
    };
    std::vector<std::string> bases;
    // The four base URLs are printed before any command is read, in the order PubMed, Europe PMC,
    // trials, GDELT.
    for (int i = 0; i < 4; ++i) bases.push_back(program.read_line(10s).value_or(""));
    EXPECT_TRUE(bases[0].ends_with("/entrez/eutils")) << bases[0];
    EXPECT_TRUE(bases[1].ends_with("/europepmc/webservices/rest")) << bases[1];
    EXPECT_TRUE(bases[2].ends_with("/api/v2")) << bases[2];
    EXPECT_TRUE(bases[3].ends_with("/api/v2/doc/doc")) << bases[3];

    // responses limits the fault to one answer. An unknown fault name gets ok false with an error
    // text.
    EXPECT_EQ(command(R"({"command": "fault", "path": "/api/v2", "name": "status_503", )"
                      R"("responses": 1})"),
              R"({"ok": true})");
    EXPECT_EQ(command(R"({"command": "fault", "name": "no_such_fault"})"),
              R"({"ok": false, "error": "unknown fault"})");
    // The first request uses up the 503, and the second gets normal studies.
    EXPECT_EQ(http::perform({.url = bases[2] + "/studies?pageSize=2"}).status, 503);
    const auto trials = http::perform({.url = bases[2] + "/studies?pageSize=2"});
    EXPECT_EQ(Json::parse(trials.body)["studies"].size(), 2u);

    // The log reply lists raw request lines. Two one-off requests make two connections.
    const Json log = json::parse_lenient(command(R"({"command": "requests"})"));
    ASSERT_EQ(log["requests"].size(), 2u);
    EXPECT_EQ(log["requests"][0], "GET /api/v2/studies?pageSize=2 HTTP/1.1");
    EXPECT_EQ(log["connections"], 2);

    EXPECT_EQ(command(R"({"command": "stop"})"), R"({"ok": true})");
    // The stop command makes the program exit with status 0. The FIFO is closed only after the
    // exit is seen.
    EXPECT_EQ(program.wait(10s), 0);
    close(to_program);
}

}  // namespace
}  // namespace calvadi::testing
