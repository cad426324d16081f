// Translators from the four public research services (NCBI E-utilities for PubMed, Europe PMC,
// ClinicalTrials.gov API v2, the GDELT news index) to the program's normalised records: papers,
// trials and news items, JSON objects whose values are all text.
//
// An adapter never throws. Every failure (transfer, HTTP status, a body that is not the JSON
// expected) gives no records and an error text saying what went wrong, without the query; a
// real answer with no hits gives no records and no error.
//
//   SourceResult found = europepmc_search(fetch, base, "migraine triptan", 5);
//   if (!found.error.empty()) ...
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json_writer.h"

namespace calvadi::research {

using calvadi::json::Json;

// GETs one URL: the shared pooled client, or a throttled wrapper of it.
using Fetch = std::function<http::Response(const std::string& url)>;

struct SourceResult {
    std::vector<Json> records;
    std::string error;  // empty when the source answered
};

struct CountResult {
    std::int64_t count = 0;
    std::string error;  // empty when the source answered
};

// Sent to NCBI as the contact address when none is set.
inline constexpr std::string_view NCBI_PLACEHOLDER_EMAIL = "research@calvadi.invalid";
// Europe PMC abstracts are cut to this many characters.
inline constexpr std::size_t ABSTRACT_CHARS = 1500;

// The coarse evidence label of a paper from its publication types.
std::string evidence_label(const std::vector<std::string>& publication_types);

// An abstract's markup tags dropped (a stray "<" in the text stays), white space collapsed, cut
// to ABSTRACT_CHARS characters without splitting one.
std::string clean_abstract(std::string_view text);

// `base` is each service's base URL (PUBMED_BASE and the rest).
SourceResult pubmed_search(const Fetch& fetch, const std::string& base, std::string_view query,
                           int k, std::string_view contact);
SourceResult europepmc_search(const Fetch& fetch, const std::string& base, std::string_view query,
                              int k);
SourceResult trials_search(const Fetch& fetch, const std::string& base,
                           std::string_view condition, std::string_view intervention, int k);
// A body that is not JSON (the index answers some errors in plain text) gives no items, no error
// and an information log line.
SourceResult gdelt_news(const Fetch& fetch, const std::string& base, std::string_view query,
                        int k = 10);
CountResult pubmed_affiliation_count(const Fetch& fetch, const std::string& base,
                                     std::string_view query, std::string_view affiliation,
                                     std::string_view contact);

}  // namespace calvadi::research
