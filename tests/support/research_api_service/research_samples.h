// The answers of the research API stand-in, built from the recorded samples: each service's
// records for any query, cut to the count asked for, or its empty answer.
//
//   ResearchSamples samples(fixtures_dir);
//   std::string body = samples.esearch(3, false);
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace calvadi::testing {

class ResearchSamples {
  public:
    // Reads the samples under `dir` (tests/fixtures/research-api); throws std::runtime_error when
    // one is missing or not JSON.
    explicit ResearchSamples(const std::filesystem::path& dir);

    // An esearch answer listing the first `retmax` PMIDs that have summaries (none for
    // retmax 0, the count alone), or the recorded zero-hit answer.
    std::string esearch(std::size_t retmax, bool empty) const;
    // An esummary answer for those of `ids` that have summaries, in the order asked.
    std::string esummary(const std::vector<std::string>& ids) const;
    // A Europe PMC search answer, core or lite, with the first `page_size` results.
    std::string europepmc(std::size_t page_size, bool core, bool empty) const;
    // {"studies": [...]} from the single-study samples, the first `page_size` of them.
    std::string studies(std::size_t page_size, bool empty) const;
    // A GDELT artlist: the recorded articles, then the synthetic hospital headlines.
    std::string artlist(std::size_t max_records, bool empty) const;

    // GDELT's plain-text bodies: the rate-limit notice and the keyword error.
    const std::string& gdelt_rate_notice() const { return gdelt_rate_notice_; }
    const std::string& gdelt_keyword_error() const { return gdelt_keyword_error_; }

    // Every PMID that has a summary, in the order esearch lists them.
    const std::vector<std::string>& pmids() const { return pmids_; }

  private:
    json::Json esearch_;        // a search with hits, whose id list is replaced
    json::Json esearch_empty_;  // the recorded zero-hit search
    json::Json summaries_;      // PMID -> summary record, from every esummary sample
    std::vector<std::string> pmids_;
    json::Json europepmc_core_;
    json::Json europepmc_lite_;
    json::Json europepmc_empty_;
    json::Json studies_;   // the single-study samples, as a list
    json::Json articles_;  // recorded and synthetic, as a list
    std::string gdelt_rate_notice_;
    std::string gdelt_keyword_error_;
};

}  // namespace calvadi::testing
