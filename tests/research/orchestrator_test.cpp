// Research runs end to end against the research stand-in: the template plan and a model's plan on
// the pool, k reaching every source, a condition of personal words only, every source down, two
// runs at once, the audit trail, and what reaches the services from labelled personal messages.
#include "research/orchestrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/tools/disclaimers.h"
#include "research/synthesis.h"
#include "support/research_api_service.h"
#include "support/research_client_options.h"
#include "support/scripted_backend/scripted_backend.h"
#include "support/test_support.h"

namespace calvadi::research {
namespace {

namespace fs = std::filesystem;
using testing::ResearchApiService;
using testing::ResearchFault;
using testing::ScriptedBackend;

// Directory of de-identification packs handed to every Rig as `packs_dir`; the recogniser test
// points at an empty directory instead to make it unavailable.
const fs::path PACKS = fs::path(CALVADI_SOURCE_DIR) / "data" / "deid";
// Labelled message set; the last test requires each picked line to appear in it verbatim, so the
// picks cannot drift from the fixture.
const fs::path MESSAGES = fs::path(CALVADI_SOURCE_DIR) / "tests" / "fixtures" / "deid" / "messages.txt";

// One orchestrator on the stand-in, auditing to a temporary file.
struct Rig {
    // The initialisers run in member declaration order, not list order: `service` and `dir` are
    // built first, so `client` can take the service's options and `audit_file` the temporary path,
    // and `orchestrator` comes last because it uses `client`, `deid` and `audit_file`. With `ner`
    // false the deidentifier works without the recogniser.
    explicit Rig(agent::LLMBackend* backend = nullptr, bool ner = false,
                 OrchestratorOptions options = {.backoff_s = 0.05, .deadline_s = 10},
                 const emergency::EmergencyIndex* index = nullptr)
        : deid(std::make_shared<Deidentifier>(DeidOptions{.ner_enabled = ner, .model = "", .packs_dir = PACKS})),
          client(std::make_shared<ResearchClient>(
              testing::research_client_options(service),
              deid)),
          audit_file(dir.path() / "research_audit.jsonl"),
          orchestrator(backend, client, deid, with_audit(options, audit_file), index) {}

    // Takes the options by value and returns a copy with `audit_path` set, so the audit file,
    // which is only known inside the constructor, can be added to whatever options the caller
    // passed.
    static OrchestratorOptions with_audit(OrchestratorOptions options, fs::path file) {
        options.audit_path = std::move(file);
        return options;
    }

    // The audit file's text once every record is written.
    std::string audit_text() {
        // Closing the orchestrator is what lets the records be read in full, so any test that
        // calls this or `events` must make no further run afterwards.
        orchestrator.close();
        std::ifstream in(audit_file);
        // Reads the whole file; a missing or empty file gives an empty string.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The run records ("event" lines) of one run, in order.
    std::vector<Json> events(const std::string& run_id) {
        std::vector<Json> out;
        // The audit is one JSON record per line; a line that is not JSON makes `Json::parse` throw
        // and fails the test.
        std::istringstream lines(audit_text());
        for (std::string line; std::getline(lines, line);) {
            const Json record = Json::parse(line);
            // Keeps only records with an "event" key whose "corr" equals the run's audit id, which
            // separates the records of concurrent runs and drops records of other kinds.
            if (record.contains("event") && record["corr"] == run_id) out.push_back(record);
        }
        return out;
    }

    // Declared first because `client` is built from its options.
    ResearchApiService service;
    testing::TempDir dir;
    std::shared_ptr<Deidentifier> deid;
    std::shared_ptr<ResearchClient> client;
    fs::path audit_file;
    // Declared last because its initialiser reads `client`, `deid` and `audit_file`.
    ResearchOrchestrator orchestrator;
};

// Reduces run records to their event names, so a whole sequence can be compared in one assertion.
std::vector<std::string> names_of(const std::vector<Json>& events) {
    std::vector<std::string> names;
    for (const Json& e : events) names.push_back(e["event"]);
    return names;
}

std::size_t count_to(const ResearchApiService& service, std::string_view path) {
    return service.requests_to(path).size();
}

TEST(ResearchOrchestrator, FallbackPlanRunsEveryTaskOnceAndIsAudited) {
    Rig rig;
    // No backend is given, so the planner takes the template plan; its six tasks are the ones
    // listed in the planner tests.
    const Json result = rig.orchestrator.run("asthma");

    EXPECT_EQ(result["plan"]["source"], "fallback");
    ASSERT_EQ(result["plan"]["tasks"].size(), 6u);
    EXPECT_EQ(result["questions"], result["plan"]["questions"]);
    // Three PubMed tasks (a search and a summary each), two Europe PMC, one trials: 9 requests.
    EXPECT_EQ(rig.service.requests().size(), 9u);
    EXPECT_EQ(count_to(rig.service, "/entrez/eutils/esearch.fcgi"), 3u);
    EXPECT_EQ(count_to(rig.service, "/entrez/eutils/esummary.fcgi"), 3u);
    EXPECT_EQ(count_to(rig.service, "/europepmc"), 2u);
    EXPECT_EQ(count_to(rig.service, "/api/v2/studies"), 1u);

    EXPECT_FALSE(result["findings"].empty());
    // `MAX_RUN_FINDINGS` bounds the findings however many records the nine requests returned.
    EXPECT_LE(result["findings"].size(), MAX_RUN_FINDINGS);
    EXPECT_TRUE(result["findings"][0].contains("evidence_score"));
    EXPECT_EQ(result["method"], "deterministic");
    // `rfind` with position 0 can only match at the start, so this asserts that the synthesis
    // begins with the header.
    EXPECT_EQ(result["synthesis"].get<std::string>().rfind(agent::RESEARCH_SYNTHESIS_HEADER, 0), 0u);
    EXPECT_EQ(result["errors"], Json::object());
    EXPECT_EQ(result["dead_letters"], 0);
    // Without an emergency index the facility fields are still present, but empty, unlike the
    // empty-condition run where they are absent.
    EXPECT_EQ(result["hospitals"], Json::array());
    EXPECT_EQ(result["hospital_disclaimer"], "");
    EXPECT_EQ(result["disclaimer"], agent::RESEARCH_DISCLAIMER);

    const std::string id = result["audit_id"];
    // The audit id must be exactly 12 lower-case hexadecimal characters.
    ASSERT_EQ(id.size(), 12u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
        // The cast to unsigned char keeps `isdigit` defined for bytes with the high bit set.
        return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
    }));
    const std::vector<Json> events = rig.events(id);
    ASSERT_EQ(names_of(events),
              (std::vector<std::string>{"run.start", "plan.ready", "ranked", "run.done"}));
    EXPECT_EQ(events[0]["condition"], "asthma");
    EXPECT_EQ(events[1]["plan_source"], "fallback");
    EXPECT_EQ(events[1]["tasks"], result["plan"]["tasks"]);
    EXPECT_EQ(events[2]["n_dead"], 0);
    // `run.done` lists one source id per source returned in the result.
    EXPECT_EQ(events[3]["source_ids"].size(), result["sources"].size());
    EXPECT_TRUE(events[3]["ms"].is_number());
}

TEST(ResearchOrchestrator, KReachesEverySourceWhateverThePlanProposed) {
    Rig rig;
    // The third argument is k; the template plan proposed its own page size of 5 per task, and k
    // must override it on every request.
    rig.orchestrator.run("asthma", "", 3);
    for (const auto& request : rig.service.requests()) {
        // PubMed carries the page size as `retmax`, Europe PMC and trials as `pageSize`; summary
        // requests are not checked.
        if (request.path.ends_with("/esearch.fcgi")) {
            EXPECT_EQ(request.param("retmax"), "3");
        } else if (request.path.starts_with("/europepmc") ||
                   request.path.starts_with("/api/v2/studies")) {
            EXPECT_EQ(request.param("pageSize"), "3") << request.request_line;
        }
    }
    // k changes how many records are asked for, not how many requests are made: still 9.
    EXPECT_EQ(rig.service.requests().size(), 9u);
}

TEST(ResearchOrchestrator, AModelsPlanIsInterpretedAndItsCitedSummaryUsed) {
    ScriptedBackend model;
    // The backend answers by prompt: a prompt containing the synthesis rules gets one cited
    // sentence, and any other prompt (the plan) gets the three-task array wrapped in prose.
    model.on([](const ScriptedBackend::Prompt& p) -> std::optional<ScriptedBackend::Reply> {
        if (p.text.find(agent::SYNTHESIS_SYSTEM_RULES) != std::string::npos) {
            return ScriptedBackend::Reply::say("Inhaled steroids were studied [S1].");
        }
        return ScriptedBackend::Reply::say(
            R"(Here: [{"source": "pubmed", "query": "asthma inhaled corticosteroids", "facet": "efficacy"},
                      {"source": "medline", "query": "asthma", "facet": "efficacy"},
                      {"source": "trials", "query": "asthma my mom", "facet": "investigational"}])");
    });
    Rig rig(&model);
    // The intervention is empty and k is 2.
    const Json result = rig.orchestrator.run("asthma", "", 2);

    EXPECT_EQ(result["plan"]["source"], "llm");
    // `medline` is not an accepted source, so its task is dropped, and "my mom" is scrubbed from
    // the trials query, leaving "asthma".
    EXPECT_EQ(result["plan"]["tasks"],
              Json::parse(R"([{"source": "pubmed", "facet": "efficacy", "query": "asthma inhaled corticosteroids"},
                              {"source": "trials", "facet": "investigational", "query": "asthma"}])"));
    // One search per surviving task and none to Europe PMC, because the model's plan replaced the
    // template.
    EXPECT_EQ(count_to(rig.service, "/entrez/eutils/esearch.fcgi"), 1u);
    EXPECT_EQ(count_to(rig.service, "/api/v2/studies"), 1u);
    EXPECT_EQ(count_to(rig.service, "/europepmc"), 0u);
    // The scrubbed query is what reaches the trials service as `query.cond`.
    EXPECT_EQ(rig.service.requests_to("/api/v2/studies")[0].param("query.cond"), "asthma");
    EXPECT_EQ(result["method"], "llm");
    EXPECT_EQ(result["body"], "Inhaled steroids were studied [S1].");
    // Two calls: one for the plan and one for the synthesis.
    EXPECT_EQ(model.calls(), 2u);
}

TEST(ResearchOrchestrator, PersonalWordsOnlySendNothing) {
    Rig rig;
    // Both the condition and the intervention scrub to nothing, so the run must stop before
    // planning or sending anything.
    const Json result = rig.orchestrator.run("my mom", "her");
    EXPECT_TRUE(rig.service.requests().empty());
    EXPECT_EQ(result["body"], EMPTY_AFTER_SCRUB);
    EXPECT_EQ(result["synthesis"],
              std::string(EMPTY_AFTER_SCRUB) + " " + agent::RESEARCH_DISCLAIMER);
    EXPECT_EQ(result["method"], "empty");
    EXPECT_EQ(result["plan"],
              Json({{"source", "none"}, {"questions", Json::array()}, {"tasks", Json::array()}}));
    // The result echoes the condition as given, while the audit records only the scrubbed one
    // (empty, below).
    EXPECT_EQ(result["condition"], "my mom");
    EXPECT_EQ(result["dead_letters"], 0);
    // On this early exit the facility fields are left out entirely.
    EXPECT_FALSE(result.contains("hospitals"));
    EXPECT_FALSE(result.contains("hospital_disclaimer"));

    const std::vector<Json> events = rig.events(result["audit_id"]);
    EXPECT_EQ(names_of(events), (std::vector<std::string>{"run.start", "run.empty"}));
    EXPECT_EQ(events[0]["condition"], "");
    EXPECT_EQ(events[1]["reason"], EMPTY_AFTER_SCRUB);
}

// With the recogniser enabled but no packs to load, the deidentifier cannot work, and the run must
// throw before any request or audit record is made.
TEST(ResearchOrchestrator, WithoutTheRecogniserNothingIsAuditedOrSent) {
    ResearchApiService service;
    // `no_packs` is a fresh empty directory, so no pack can be found.
    const testing::TempDir dir, no_packs;
    auto deid = std::make_shared<Deidentifier>(
        DeidOptions{.ner_enabled = true, .model = "", .packs_dir = no_packs.path()});
    auto client = std::make_shared<ResearchClient>(
        testing::research_client_options(service),
        deid);
    // Only the audit path is set; every other option keeps its default.
    ResearchOrchestrator orchestrator(nullptr, client, deid,
                                      {.audit_path = dir.path() / "research_audit.jsonl"});
    EXPECT_THROW(orchestrator.run("my dad Robert Kowalski has asthma"), DeidUnavailable);
    // Close first, so any audit write would have landed in the file before it is read.
    orchestrator.close();
    EXPECT_TRUE(service.requests().empty());
    std::ifstream in(dir.path() / "research_audit.jsonl");
    // Reading a missing file also yields "", so this passes whether the audit file was never
    // created or was created empty.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

TEST(ResearchOrchestrator, EverySourceDownStillAnswers) {
    Rig rig;
    // A fault on "/" makes every service answer 500.
    rig.service.set_fault("/", ResearchFault::status_500);
    const Json result = rig.orchestrator.run("asthma");

    EXPECT_EQ(result["findings"], Json::array());
    // The body must equal what synthesis produces from no findings and no model.
    EXPECT_EQ(result["body"], synthesize("asthma", "", {}, nullptr).body);
    EXPECT_EQ(result["method"], "empty");
    // Six tasks, each dead after its retry: six dead letters.
    EXPECT_EQ(result["dead_letters"], 6);
    // Errors are keyed by message and map to the failed step, so six failing tasks over three
    // sources collapse into three entries.
    EXPECT_EQ(nlohmann::json::parse(result["errors"].dump()),
              nlohmann::json({{"pubmed: HTTP 500", "search"},
                              {"europepmc: HTTP 500", "search"},
                              {"trials: HTTP 500", "search"}}));
    // Every task was tried twice (one retry).
    EXPECT_EQ(rig.service.requests().size(), 12u);
    const std::vector<Json> events = rig.events(result["audit_id"]);
    // Still the four usual events: a run whose sources all fail is still audited as a whole run.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2]["n_dead"], 6);
    EXPECT_EQ(events[3]["source_ids"], Json::array());
}

TEST(ResearchOrchestrator, AStalledSourceIsAbandonedAtTheDeadlineAndItsTransferStopped) {
    // A deadline of 0.5 s lets the run give up on the stalled source quickly.
    Rig rig(nullptr, false, {.backoff_s = 0.05, .deadline_s = 0.5});
    rig.service.set_fault("/europepmc", ResearchFault::stall);
    const auto start = std::chrono::steady_clock::now();
    const Json result = rig.orchestrator.run("asthma");
    // The bound of 1.5 s is well under the client's 3 s time-out, so the run must have stopped
    // waiting at its deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_FALSE(result["findings"].empty());
    // Findings come only from the sources that answered.
    for (const Json& record : result["findings"]) EXPECT_NE(record["source"], "europepmc");
    // The stalled transfers saw the batch's cancel flag: closing waits for neither the
    // client's 3 s time-out nor the pool's grace for a deaf handler.
    const auto closing = std::chrono::steady_clock::now();
    rig.orchestrator.close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::milliseconds(1000));
}

TEST(ResearchOrchestrator, TwoRunsAtOnceReportOnlyTheirOwnDeadLetters) {
    Rig rig;
    rig.service.set_fault("/api/v2/studies", ResearchFault::status_500);
    Json first, second;
    // Both threads share one orchestrator, so each run must keep its own dead letters apart.
    std::thread a([&] { first = rig.orchestrator.run("asthma"); });
    std::thread b([&] { second = rig.orchestrator.run("migraine", "sumatriptan"); });
    a.join();
    b.join();
    for (const Json* result : {&first, &second}) {
        // Each run has one trials task, so each must report 1; a shared count would show 2 in at
        // least one of them.
        EXPECT_EQ((*result)["dead_letters"], 1) << (*result)["condition"];
        EXPECT_EQ((*result)["errors"], Json({{"trials: HTTP 500", "search"}}));
        EXPECT_FALSE((*result)["findings"].empty());
    }
    // Runs started together still get distinct audit ids.
    EXPECT_NE(first["audit_id"], second["audit_id"]);
    // The second run has an intervention, so the template gives it seven tasks instead of six.
    EXPECT_EQ(second["plan"]["tasks"].size(), 7u);
}

// Batches that settle, that leave dead letters and that give up at their deadline with transfers
// still running, several runs at a time: afterwards the broker holds the pool's own topics only.
TEST(ResearchOrchestrator, ManyRunsLeaveNoBatchTopicBehind) {
    // A short back-off and a 0.5 s deadline keep the many stalled and failing batches fast.
    Rig rig(nullptr, false, {.backoff_s = 0.01, .deadline_s = 0.5});
    rig.service.set_fault("/api/v2/studies", ResearchFault::status_500);
    // Each of `n_threads` threads makes `runs_each` runs; the results in the order they ended.
    const auto at_once = [&](int n_threads, int runs_each) {
        std::mutex mutex;
        std::vector<Json> results;
        std::vector<std::thread> threads;
        for (int t = 0; t < n_threads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < runs_each; ++i) {
                    Json result = rig.orchestrator.run("asthma");
                    std::lock_guard lock(mutex);
                    results.push_back(std::move(result));
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        return results;
    };
    const auto has_europepmc = [](const Json& result) {
        const Json& findings = result["findings"];
        return std::any_of(findings.begin(), findings.end(),
                           [](const Json& record) { return record["source"] == "europepmc"; });
    };

    // Two runs at once, so their four stalled transfers leave two workers for the other tasks.
    rig.service.set_fault("/europepmc", ResearchFault::stall);
    // 2 × 3 = 6 runs; with Europe PMC stalled none has a Europe PMC finding, and the stalled tasks
    // abandoned at the deadline do not add to the single trials dead letter.
    for (const Json& result : at_once(2, 3)) {
        EXPECT_FALSE(has_europepmc(result));
        EXPECT_EQ(result["dead_letters"], 1);
    }
    // Lifting the stall lets the next runs' batches settle fully.
    rig.service.clear_fault("/europepmc");
    // 3 × 8 = 24 runs, each with Europe PMC findings and one dead letter.
    for (const Json& result : at_once(3, 8)) {
        EXPECT_TRUE(has_europepmc(result));
        EXPECT_EQ(result["dead_letters"], 1);
    }

    const std::set<std::string> kept = {WorkerPool::WORK_TOPIC, WorkerPool::DEAD_LETTER_TOPIC};
    const auto left = [&] {
        const std::vector<std::string> topics = rig.orchestrator.broker().topics();
        return std::set<std::string>(topics.begin(), topics.end());
    };
    // Only the pool's work and dead-letter topics may remain, so every per-batch topic was
    // removed, including those of batches abandoned at the deadline.
    EXPECT_EQ(left(), kept);
    // One dead letter a run (the trials source always fails), well under the store's bound.
    EXPECT_EQ(rig.orchestrator.broker().depth(WorkerPool::DEAD_LETTER_TOPIC), 30u);
    // The abandoned transfers end once the pool is shut down; none of them brings a topic back.
    rig.orchestrator.close();
    // Shutting the pool ends the abandoned transfers, and still no batch topic reappears.
    EXPECT_EQ(left(), kept);
}

TEST(ResearchOrchestrator, LlmViewNamesWhereOfferedOnlyWithFacilityBlocks) {
    Rig rig;
    const Json result = rig.orchestrator.run("asthma");
    // A result with an empty hospitals array gives a view with just these three keys and no
    // `where_offered`.
    const Json view = ResearchOrchestrator::llm_view(result);
    EXPECT_EQ(view, Json({{"summary", result["synthesis"]},
                          {"n_findings", result["findings"].size()},
                          {"audit_id", result["audit_id"]}}));

    Json with_blocks = result;
    with_blocks["hospitals"] = Json::parse(R"([
        {"treatment": "Alteplase", "hospitals": [{"name": "Mercy Hospital"}, {"name": "St. Luke's"}]},
        {"treatment": "Tenecteplase", "hospitals": []}])");
    // A block with no hospitals is left out; each kept block gives its treatment, the first
    // hospital as `top` and the count as `n`, so Alteplase with two hospitals yields Mercy
    // Hospital and 2.
    EXPECT_EQ(ResearchOrchestrator::llm_view(with_blocks)["where_offered"],
              Json::parse(R"([{"treatment": "Alteplase", "top": "Mercy Hospital", "n": 2}])"));
}

TEST(ResearchOrchestrator, FacilityStageAddsBlocksAndSendsOnlyFacilityNamesAndTreatmentWords) {
    const auto index = testing::default_corpus_index();
    // The index turns on the facility stage, with its own deadline.
    Rig rig(nullptr, false, {.backoff_s = 0.05, .deadline_s = 10, .hospital_deadline_s = 10},
            index.get());
    // The intervention becomes the treatment of the single facility block.
    const Json result = rig.orchestrator.run("stroke", "thrombolytic therapy");

    ASSERT_EQ(result["hospitals"].size(), 1u);
    const Json& block = result["hospitals"][0];
    EXPECT_EQ(block["treatment"], "thrombolytic therapy");
    ASSERT_FALSE(block["hospitals"].empty());
    // At most five hospitals per block.
    EXPECT_LE(block["hospitals"].size(), 5u);
    EXPECT_EQ(result["hospital_disclaimer"], agent::HOSPITAL_DISCLAIMER);
    EXPECT_EQ(result["dead_letters"], 0);
    EXPECT_EQ(ResearchOrchestrator::llm_view(result)["where_offered"],
              Json::array({{{"treatment", "thrombolytic therapy"},
                            {"top", block["hospitals"][0]["name"]},
                            {"n", block["hospitals"].size()}}}));

    // The stage's requests: the treatment's news window, then affiliation counts that hold the
    // treatment and one facility name each.
    const auto news = rig.service.requests_to("/api/v2/doc/doc");
    ASSERT_EQ(news.size(), 1u);
    // The news query must begin with the treatment words.
    EXPECT_EQ(news[0].param("query").value_or("").find("thrombolytic therapy"), 0u);
    std::size_t counts = 0;
    for (const auto& request : rig.service.requests_to("/entrez/eutils/esearch.fcgi")) {
        const std::string term = request.param("term").value_or("");
        // Only esearch terms with an affiliation tag are facility counts; the research searches go
        // to the same endpoint and are skipped here.
        if (term.find("[AD]") == std::string::npos) continue;
        ++counts;
        // Each count term must be the parenthesised treatment AND one quoted facility name tagged
        // [AD], so no other words travel with it.
        EXPECT_EQ(term.rfind("(thrombolytic therapy) AND \"", 0), 0u) << term;
        EXPECT_TRUE(term.ends_with("\"[AD]")) << term;
    }
    EXPECT_GT(counts, 0u);

    std::vector<std::string> events;
    for (const Json& e : rig.events(result["audit_id"])) events.push_back(e["event"]);
    // The facility events fall between ranking and the end of the run.
    EXPECT_EQ(events, (std::vector<std::string>{"run.start", "plan.ready", "ranked",
                                                "hospitals.start", "hospitals.done", "run.done"}));
}

// The words of a text, lower-cased, longer than three characters (shorter ones such as an age
// or "com" say little and occur anywhere).
std::vector<std::string> identifier_words(const std::string& marked) {
    std::vector<std::string> words;
    std::string word;
    // The appended space flushes the last word.
    for (const char c : marked + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '@' || (c & 0x80)) {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            if (word.size() > 3) words.push_back(word);
            word.clear();
        }
    }
    return words;
}

TEST(ResearchOrchestrator, LabelledMessagesLeaveNoIdentifierInTheRequestsOrTheAudit) {
    // Messages of the set's tune half, identifiers marked [[TYPE:text]].
    const std::vector<std::string> picked = {
        "my dad [[PERSON:Robert Kowalski]] is [[AGE:69]] and his legs swell up every night, we live in [[LOCATION:Toledo]]",
        "please call [[PHONE_NUMBER:(614) 555-0131]] my son [[PERSON:Brayden]] drank some bleach from under the sink",
        "email [[EMAIL_ADDRESS:mgarcia77@example.com]] the results, my mom has a kidney infection",
        "my husband [[PERSON:Olusegun Bankole]] [[AGE:57]] has prostate problems, pees every hour at night, we're in [[LOCATION:Baltimore]]",
    };
    std::ifstream in(MESSAGES);
    const std::string fixture{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The recogniser is on here, unlike the other runs of this file.
    Rig rig(nullptr, /*ner=*/true);
    std::set<std::string> forbidden;
    for (const std::string& line : picked) {
        // Each pick must appear verbatim in the fixture.
        ASSERT_NE(fixture.find(line), std::string::npos) << line;
        std::string message;
        // Rebuilds the plain message from a marked line: text outside the markers is copied, the
        // text of each marker is copied without its type, and that text's words become forbidden.
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t open = line.find("[[", at);
            // When no "[[" remains, `open` is npos and `substr` takes the rest of the line before
            // the break.
            message += line.substr(at, open - at);
            if (open == std::string::npos) break;
            const std::size_t close = line.find("]]", open);
            // `inner` is "TYPE:text"; everything after the first ':' is the identifier.
            const std::string inner = line.substr(open + 2, close - open - 2);
            const std::string text = inner.substr(inner.find(':') + 1);
            message += text;
            for (std::string& w : identifier_words(text)) forbidden.insert(std::move(w));
            at = close + 2;
        }
        // The whole message is used as the condition, so the scrub alone must keep the identifiers
        // out.
        rig.orchestrator.run(message);
    }
    // Without any request the checks below would pass vacuously.
    ASSERT_FALSE(rig.service.requests().empty());
    for (const auto& request : rig.service.requests()) {
        // Query parameter values are what is checked here; paths and headers are not.
        for (const auto& [name, value] : request.query) {
            for (const std::string& word : identifier_words(value)) {
                EXPECT_FALSE(forbidden.contains(word)) << word << " in " << request.request_line;
            }
        }
    }
    // `audit_text` closes the orchestrator, so this comes after every run.
    for (const std::string& word : identifier_words(rig.audit_text())) {
        EXPECT_FALSE(forbidden.contains(word)) << word << " in the audit file";
    }
}

}  // namespace
}  // namespace calvadi::research
