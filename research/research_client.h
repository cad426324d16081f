// The single gateway through which a research query leaves the device. Every query text passes
// the de-identification scrub first; NCBI requests are spaced at least 0.35 s apart and news
// requests further, across every thread; a source that answers 429 or 503 with Retry-After is
// left alone until then (at most 30 s). The HTTP client is made on first use, after the scrub's
// gate has passed, so no request can leave without the scrub.
//
//   ResearchClient client({.pubmed_base = ..., .timeout_s = 8}, deidentifier);
//   Json found = client.search("migraine", "sumatriptan");   // {"results": [...], "errors": {...}}
//   std::vector<Json> papers = client.search_source("pubmed", "migraine");  // throws SourceFailed
//
// Safe from many threads at once. Jobs still running hold the HTTP client, so `close` never
// frees it under them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json_writer.h"
#include "research/deid.h"
#include "research/throttle.h"

namespace calvadi::research {

using calvadi::json::Json;

// A source failed (transfer, status or body); the message says how, never with the query.
class SourceFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ResearchClientOptions {
    // Empty: the public service.
    std::string pubmed_base{};
    std::string europepmc_base{};
    std::string ctgov_base{};
    std::string gdelt_base{};
    double timeout_s = 8;
    std::string ncbi_email{};
    double gdelt_interval_s = 5.0;
    double ncbi_interval_s = 0.35;
    std::string ca_file{};  // an authority to trust besides the system's (a local test server)
};

inline constexpr std::size_t MOST_MERGED_RECORDS = 8;
inline constexpr std::size_t FACILITY_NAME_CHARS = 90;

// A facility name as sent (not the privacy scrub, which would strip a state's or a doctor's name
// from it: a facility name is public): brackets and double quotes become spaces, white space is
// collapsed, cut to FACILITY_NAME_CHARS characters. Apostrophes stay.
std::string clean_facility_name(std::string_view name);

class ResearchClient {
  public:
    ResearchClient(ResearchClientOptions options, std::shared_ptr<Deidentifier> deidentifier);
    ~ResearchClient();
    ResearchClient(const ResearchClient&) = delete;
    ResearchClient& operator=(const ResearchClient&) = delete;

    // The requested sources ("pubmed", "europepmc", "trials") at once, merged without
    // duplicates, at most MOST_MERGED_RECORDS: {"results": [...], "errors": {source: message}}.
    // A source later than the time-out and 2 s is cancelled and reported as "timeout". Throws
    // only DeidUnavailable.
    Json search(std::string_view condition, std::string_view intervention = {},
                const std::vector<std::string>& sources = {"pubmed", "europepmc", "trials"},
                int k = 5);
    // One source, one query. Empty for a query that scrubs to nothing, an unknown source or a
    // real answer without hits; throws SourceFailed when the source failed. Once `cancel` (when
    // given) turns true, a waiting or running transfer stops and the source fails "cancelled".
    std::vector<Json> search_source(std::string_view source, std::string_view query,
                                    std::string_view intervention = {}, int k = 5,
                                    const std::atomic<bool>* cancel = nullptr);
    // News items; empty on any failure (logged).
    std::vector<Json> news_search(std::string_view topic, int k = 10);
    std::vector<Json> news_search_facility(std::string_view treatment, std::string_view facility,
                                           int k = 10);
    // PubMed records on the treatment with the facility in the affiliation; 0 on any failure.
    std::int64_t publication_count(std::string_view treatment, std::string_view facility);
    // Research switched off: transfers of `search` in flight stop at once, and nothing more is
    // sent (every later transfer fails "cancelled") until `resume`. Pool jobs stop through
    // their own cancel flags.
    void halt();
    void resume();
    // Lets go of the HTTP client; the next call makes a new one.
    void close();

    // What jobs share with the client, kept alive by them.
    struct Shared;

  private:
    std::shared_ptr<const http::PooledClient> client();

    const ResearchClientOptions options_;
    std::shared_ptr<Deidentifier> deidentifier_;
    std::shared_ptr<Shared> shared_;
    std::mutex client_mutex_;
    std::shared_ptr<const http::PooledClient> client_;
};

}  // namespace calvadi::research
