// A research client's options for the research API stand-in: every source sent to it, its
// certificate trusted when it serves https, the news index unthrottled.
//
//   ResearchClient client(testing::research_client_options(service), deid);
#pragma once

#include "research/research_client.h"
#include "support/research_api_service.h"

namespace calvadi::testing {

inline research::ResearchClientOptions research_client_options(const ResearchApiService& service,
                                                               double timeout_s = 3,
                                                               double ncbi_interval_s = 0) {
    return {.pubmed_base = service.pubmed_base(),
            .europepmc_base = service.europepmc_base(),
            .ctgov_base = service.ctgov_base(),
            .gdelt_base = service.gdelt_base(),
            .timeout_s = timeout_s,
            .gdelt_interval_s = 0,
            .ncbi_interval_s = ncbi_interval_s,
            .ca_file = service.ca_file()};
}

}  // namespace calvadi::testing
