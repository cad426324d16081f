/*
 * Loads the recorded research answers once, at construction, and serves trimmed copies of them.
 * Each answer method copies the stored JSON, cuts its record list to the count asked for, and
 * dumps it as text. The constructor merges every esummary sample into one PMID-keyed object. It
 * then builds the PMID list from the esearch id lists, keeping only ids that have a summary, so an
 * esearch answer never lists an id that esummary cannot answer. Studies and articles are joined
 * from their samples in the order of the name arrays, and the GDELT text bodies are kept raw.
 */
#include "support/research_api_service/research_samples.h"

#include <algorithm>
#include <stdexcept>

#include "base/files.h"
#include "base/json_reader.h"

namespace calvadi::testing {
namespace {

using json::Json;

// The esearch/esummary pairs; the first search's count and translation stand for every search.
constexpr const char* ESEARCH_SAMPLES[] = {"pubmed/oncobuddy_esearch_pembrolizumab.json",
                                           "pubmed/pharos_esearch_lornoxicam.json"};
// These are read for their records only: every summary from either file lands in the same object.
constexpr const char* ESUMMARY_SAMPLES[] = {"pubmed/oncobuddy_esummary_pembrolizumab.json",
                                            "pubmed/pharos_esummary_lornoxicam.json"};
constexpr const char* STUDY_SAMPLES[] = {
    "clinicaltrials/aact_NCT02210780.json", "clinicaltrials/aact_NCT03418623.json",
    "clinicaltrials/aact_NCT00973089.json", "clinicaltrials/aact_NCT04207047.json",
    "clinicaltrials/aact_NCT03475563.json", "clinicaltrials/aact_NCT06171568.json"};
// Recorded articles come before the synthetic ones, which sets the order of artlist's records.
constexpr const char* ARTICLE_SAMPLES[] = {"gdelt/overwatch_vizhinjam_2024.json",
                                           "gdelt/synthetic_hospital_news.json"};

// An unreadable file becomes a std::runtime_error naming the sample, so a wrong fixtures directory
// fails construction at once.
std::string read_sample(const std::filesystem::path& dir, const char* name) {
    auto text = read_file(dir / name);
    if (!text) throw std::runtime_error("cannot read research sample " + std::string(name));
    return std::move(*text);
}

Json parse_sample(const std::filesystem::path& dir, const char* name) {
    try {
        return Json::parse(read_sample(dir, name));
    } catch (const Json::exception& error) {
        throw std::runtime_error("research sample " + std::string(name) + ": " + error.what());
    }
}

// The first `count` entries of a JSON list.
Json first(const Json& list, std::size_t count) {
    Json cut = Json::array();
    // A count past the end yields the whole list and zero yields an empty one. Asking 10 of the
    // six studies gives all six.
    for (std::size_t i = 0; i < std::min(count, list.size()); ++i) cut.push_back(list[i]);
    return cut;
}

}  // namespace

// Only the first esearch sample is kept whole; the second gives ids alone. summaries_ starts as an
// object so the loop below can add records by key.
ResearchSamples::ResearchSamples(const std::filesystem::path& dir)
    : esearch_(parse_sample(dir, ESEARCH_SAMPLES[0])),
      esearch_empty_(parse_sample(dir, "pubmed/pharos_esearch_empty.json")),
      summaries_(Json::object()),
      europepmc_core_(parse_sample(dir, "europepmc/pyeuropepmc_search_cancer_core.json")),
      europepmc_lite_(parse_sample(dir, "europepmc/pyeuropepmc_search_cancer.json")),
      europepmc_empty_(parse_sample(dir, "europepmc/pyeuropepmc_search_no_results.json")),
      studies_(Json::array()),
      articles_(Json::array()),
      gdelt_rate_notice_(read_sample(dir, "gdelt/overwatch_rate_limited.txt")),
      gdelt_keyword_error_(read_sample(dir, "gdelt/overwatch_keyword_error.txt")) {
    // Each sample is held in a local: a range over part of a temporary would outlive it.
    for (const char* name : ESUMMARY_SAMPLES) {
        const Json summary = parse_sample(dir, name);
        for (const auto& [key, record] : summary.at("result").items()) {
            // The result object holds a uids list beside one record per PMID. Skipping the list
            // leaves only records keyed by PMID, and a PMID in both files keeps the later file's
            // record.
            if (key != "uids") summaries_[key] = record;
        }
    }
    // Ids in search order; the recorded searches list some ids whose summaries were not kept.
    for (const char* name : ESEARCH_SAMPLES) {
        const Json search = parse_sample(dir, name);
        for (const auto& id : search.at("esearchresult").at("idlist")) {
            // Ids keep the order of ESEARCH_SAMPLES and, within each, the recorded idlist.
            if (summaries_.contains(id.get<std::string>())) pmids_.push_back(id.get<std::string>());
        }
    }
    for (const char* name : STUDY_SAMPLES) studies_.push_back(parse_sample(dir, name));
    for (const char* name : ARTICLE_SAMPLES) {
        const Json list = parse_sample(dir, name);
        for (const auto& article : list.at("articles")) articles_.push_back(article);
    }
}

std::string ResearchSamples::esearch(std::size_t retmax, bool empty) const {
    if (empty) return esearch_empty_.dump();
    Json answer = esearch_;
    auto& result = answer["esearchresult"];
    // retmax is rewritten as a string holding the number actually listed. Asking 3 gives three ids
    // and "3"; asking 0 gives an empty list and "0". The sample's other fields stay as recorded.
    result["idlist"] = first(Json(pmids_), retmax);
    result["retmax"] = std::to_string(result["idlist"].size());
    return answer.dump();
}

std::string ResearchSamples::esummary(const std::vector<std::string>& ids) const {
    Json result = Json::object();
    Json uids = Json::array();
    for (const auto& id : ids) {
        // Ids without a summary are dropped. The order asked for is kept.
        if (summaries_.contains(id)) uids.push_back(id);
    }
    result["uids"] = uids;
    for (const auto& id : uids)
        result[id.get<std::string>()] = summaries_.at(id.get<std::string>());
    // A fixed header wraps the result, whatever ids were asked for.
    return Json{{"header", {{"type", "esummary"}, {"version", "0.3"}}}, {"result", result}}.dump();
}

std::string ResearchSamples::europepmc(std::size_t page_size, bool core, bool empty) const {
    if (empty) return europepmc_empty_.dump();
    // The copy's result list is cut in place, so the stored sample keeps every record.
    Json answer = core ? europepmc_core_ : europepmc_lite_;
    auto& results = answer["resultList"]["result"];
    results = first(results, page_size);
    return answer.dump();
}

std::string ResearchSamples::studies(std::size_t page_size, bool empty) const {
    return Json{{"studies", empty ? Json::array() : first(studies_, page_size)}}.dump();
}

std::string ResearchSamples::artlist(std::size_t max_records, bool empty) const {
    // GDELT answers a search without hits with an empty object.
    if (empty) return "{}";
    return Json{{"articles", first(articles_, max_records)}}.dump();
}

}  // namespace calvadi::testing
