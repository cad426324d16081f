// Where the best-supported treatments of a research run are documented as offered: candidate
// facilities come from the offline emergency index (what a hospital is equipped for) and from
// the names in a treatment's news headlines, and each is scored on the PubMed papers about the
// treatment with the facility among the affiliations and on the headlines naming it. Both counts
// measure attention, not quality, so every block travels with HOSPITAL_DISCLAIMER.
//
//   auto treatments = derive_treatments(ranked, 3);                 // {"Alteplase", ...}
//   auto tasks = hospital_tasks(client, &index, treatments[0]);     // one per facility
//   std::vector<std::any> payloads(tasks.begin(), tasks.end());
//   auto out = pool.run_batch("hospital", hospital_handler(client), std::move(payloads), run_id);
//   auto block = rank_hospitals(rows, 5);                           // scored, best first
//
// Everything except hospital_tasks and hospital_row is a pure function of its arguments, so a
// ranking can be reproduced from the gathered rows and audited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "research/pool_envelope.h"

namespace calvadi::emergency {
class EmergencyIndex;
}

namespace calvadi::research {

using calvadi::json::Json;

class ResearchClient;
class WorkerPool;
class AuditSink;

inline constexpr std::size_t NEWS_WINDOW_ARTICLES = 50;  // one shared window per treatment
inline constexpr std::size_t HEADLINES_PER_FACILITY = 3;
inline constexpr std::size_t LOCAL_CANDIDATES = 6;
inline constexpr std::size_t NEWS_MINED_NAMES = 5;
inline constexpr int HOSPITAL_TASK_PRIORITY = 5;

// Lower case, every character that is neither a word character nor white space turned into a
// space, white space collapsed and trimmed: the one form in which names and titles are compared.
std::string normalise_name(std::string_view text);

// Up to `cap` treatment names: a non-blank `intervention` alone; else, from the validated findings
// (tier High or Moderate, or a phase 3 or 4 trial), the trials' named interventions and then the
// title words found in two or more validated records. No validated finding, no treatment.
std::vector<std::string> derive_treatments(const std::vector<Json>& ranked, std::size_t cap = 3,
                                           std::string_view intervention = {});

// The hospital search text for a treatment: the index describes capabilities in lay phrases, so
// the treatment is joined with the first matching capability key and its synonyms, else with
// "hospital".
std::string hospital_query(std::string_view treatment);

// Facility records of the offline index for a treatment (none without an index or on a failed
// search, which is logged).
std::vector<Json> local_candidates(const emergency::EmergencyIndex* index,
                                   std::string_view treatment, std::size_t k = LOCAL_CANDIDATES);

// Facility names ("… Hospital", "… Medical Center", "… Clinic" and the like) found in the
// headlines, first seen first, at most `limit`.
std::vector<std::string> facility_names_from_news(const std::vector<Json>& news,
                                                  std::size_t limit = NEWS_MINED_NAMES);

struct Mentions {
    std::size_t count = 0;
    std::vector<Json> items;  // in window order
};

// The articles whose title names the facility, by its full name or a shorter form headlines use
// (without a trailing "Foundation", "Inc" and the like, or its first three words).
Mentions count_mentions(std::string_view name, const std::vector<Json>& news);

// 30 ln(1 + papers) + 10 ln(1 + headlines) + 12 when found offline + 3 per service line, rounded
// to 2 decimals: the logarithms keep one prolific centre from burying all others.
double score_hospital(std::int64_t publications, std::int64_t news, bool local,
                      std::size_t service_lines = 0);

// Rows merged by normalised name, scored, those with neither papers nor headlines dropped, best
// first (ties by name), at most `per_treatment`.
std::vector<Json> rank_hospitals(const std::vector<Json>& rows, std::size_t per_treatment = 5);

// One facility measured against one treatment. It carries a facility name, so it is never given
// to the literature-query interpreter; the client still scrubs the clinical half of the query.
struct HospitalTask {
    std::string treatment;
    std::string hospital;
    Json local = Json::object();  // the offline record; empty for a name found in the news
    std::shared_ptr<const std::vector<Json>> articles;  // the treatment's window, shared, read-only
    int priority = HOSPITAL_TASK_PRIORITY;
};

// The tasks for one treatment: its news window fetched once (empty on failure), offline
// candidates first, then names from the window, each facility once.
std::vector<HospitalTask> hospital_tasks(ResearchClient& client,
                                         const emergency::EmergencyIndex* index,
                                         std::string_view treatment);

// The facility row of a task: exactly one outbound request (the PubMed affiliation count); the
// headlines are counted in-process against the shared window.
Json hospital_row(const HospitalTask& task, ResearchClient& client);

// The worker pool's handler for task type "hospital": a HospitalTask in, its facility row (Json)
// out. A task whose batch has already given up sends nothing.
Handler hospital_handler(std::shared_ptr<ResearchClient> client);

// The facility stage's settings; the search stage's retry, back-off and time to live apply too.
struct FacilityStageOptions {
    bool enabled = true;
    std::size_t treatments = 3;     // per run
    std::size_t per_treatment = 5;  // facilities per block
    double deadline_s = 40;         // per treatment batch
    int retries = 1;
    double backoff_s = 0.4;
    double ttl_ms = 15000;
};

// The facility blocks of one run ({"treatment", "hospitals": ranked facilities}), one batch of
// hospital tasks per treatment. Best-effort: none when disabled, without an index or a validated
// finding, and none on any failure, which is logged and audited but never reaches the run.
std::vector<Json> hospital_blocks(WorkerPool& pool, const std::shared_ptr<ResearchClient>& client,
                                  const emergency::EmergencyIndex* index,
                                  const std::vector<Json>& ranked, std::string_view intervention,
                                  const std::string& run_id, AuditSink* audit,
                                  const FacilityStageOptions& options = {});

}  // namespace calvadi::research
