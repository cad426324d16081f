// The agent's quick research tool: one fan-out literature search for a condition, without
// planning, digested into one line per record for the chat model, evidence label first.
//
//   Json found = deep_research(&client, "asthma", "montelukast");
//   found["summary"];    // "Research literature for 'asthma' / montelukast:\n[RCT] ... — PMID 1"
//   found["llm_view"];   // {"summary": ...}: what the model is shown
#pragma once

#include <string_view>

#include "base/json_writer.h"
#include "research/research_client.h"

namespace calvadi::research {

using calvadi::json::Json;

// One record's digest line: "[label] title (journal, year) — PMID 1" for a paper (DOI when it
// has no PMID, the line ends at the dash with neither), "[label] title (trial, status) — NCT..." for
// a clinical trial.
std::string digest_line(const Json& record);

// `client` null: research is off, nothing is sent. Throws only what the client's search throws.
Json deep_research(ResearchClient* client, std::string_view condition = {},
                   std::string_view intervention = {});

}  // namespace calvadi::research
