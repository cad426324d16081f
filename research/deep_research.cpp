/*
 * Turns one search of the research client into a reply for the chat model: a summary text with one
 * digest line per record, the raw records and the per-source errors. A null client or an empty
 * result set gives a summary that sends the model to the offline lookup instead, with an empty
 * result list.
 */
#include "research/deep_research.h"

#include <string>

#include "agent/tools/disclaimers.h"

namespace calvadi::research {
namespace {

// A missing key or a non-string value gives empty text, so a record with odd fields still yields a
// line instead of throwing.
std::string text_of(const Json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    // The last non-space exists because the first one did, so the length is at least 1.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string label_or(const Json& record, const char* fallback) {
    std::string label = text_of(record, "evidence");
    return label.empty() ? fallback : label;
}

}  // namespace

std::string digest_line(const Json& record) {
    const std::string title = text_of(record, "title");
    // Trials get "trial" as the default label and their status and NCT identifier in place of
    // journal and year.
    if (text_of(record, "kind") == "clinical_trial") {
        return "[" + label_or(record, "trial") + "] " + title + " (trial, " +
               text_of(record, "status") + ") — " + text_of(record, "nct_id");
    }
    std::string line = "[" + label_or(record, "article") + "] " + title + " (" +
                       text_of(record, "journal") + ", " + text_of(record, "year") + ") —";
    // A PMID wins over a DOI; with neither the line ends at the dash.
    if (const std::string pmid = text_of(record, "pmid"); !pmid.empty()) {
        line += " PMID " + pmid;
    } else if (const std::string doi = text_of(record, "doi"); !doi.empty()) {
        line += " DOI " + doi;
    }
    return line;
}

Json deep_research(ResearchClient* client, std::string_view condition,
                   std::string_view intervention) {
    // Nothing is searched and no error list is returned, only the marker "research_disabled".
    if (client == nullptr) {
        return Json{{"summary",
                     "Online research mode is disabled on this device/session. Use "
                     "treatment_lookup for offline guidance."},
                    {"error", "research_disabled"},
                    {"results", Json::array()}};
    }
    // Both inputs are trimmed before the search and in the summary, so "  asthma " is sent and
    // shown as "asthma".
    const std::string c(trim(condition));
    const std::string iv(trim(intervention));
    Json found = client->search(c, iv);
    const Json& results = found["results"];
    const Json& errors = found["errors"];
    if (results.empty()) {
        // Any error with no results is reported as a network error, whatever the sources said.
        const char* reason = errors.empty() ? "no matching literature" : "network error";
        return Json{{"summary", "Online research returned nothing for '" + c + "' (" + reason +
                                    "). Answer from treatment_lookup instead."},
                    {"results", Json::array()},
                    {"errors", errors}};
    }
    std::string summary = "Research literature for '" + c + "'";
    // The intervention appears only when it is non-empty after trimming.
    if (!iv.empty()) summary += " / " + iv;
    summary += ":";
    for (const Json& record : results) summary += "\n" + digest_line(record);
    summary += "\n\n";
    // The disclaimer follows a blank line after the last digest line and only on the success path.
    summary += agent::RESEARCH_DISCLAIMER;
    // The model view holds only the summary, so the records reach it solely as digest lines.
    return Json{{"summary", summary},
                {"results", results},
                {"errors", errors},
                {"llm_view", {{"summary", summary}}}};
}

}  // namespace calvadi::research
