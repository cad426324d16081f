#include "agent/decompose.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "agent/hermes_format.h"
#include "agent/llm_backend.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/text.h"
#include "emergency/pattern.h"

namespace calvadi::agent {
namespace {

using emergency::Pattern;
using json::Json;

constexpr std::string_view SPLIT_PROMPT =
    "You split a user's health or emergency request into its distinct parts so each can be "
    "handled separately. Output ONLY a JSON array of short, SELF-CONTAINED sub-questions, in the "
    "order the user asked, at most 4. Each sub-question MUST repeat the shared subject (the "
    "condition and the place) so it stands on its own. If the request is really only one "
    "question, return a single-element array. Respond with JSON only \u2014 no prose, no code "
    "fences.";

// A split is a short list of short questions; a low temperature keeps it to the user's own asks.
constexpr int SPLIT_MAX_TOKENS = 220;
constexpr double SPLIT_TEMPERATURE = 0.1;

struct Facet {
    std::string_view label;
    std::vector<std::string_view> keywords;  // plain substrings of the lower-cased message
    std::string_view scaffold;
};

// Intents a request can touch. Substring matching is deliberate: "costs" and "treating" count
// without listing every form, at the price of the odd stray hit ("fee" inside "feel").
const std::vector<Facet>& facets() {
    static const std::vector<Facet> table = {
        {"prices",
         {"price", "prices", "cost", "costs", "how much", "expensive", "afford", "insurance",
          "copay", "fee", "fees", "billing", "charge"},
         "facility"},
        {"treatment options",
         {"treatment", "treatments", "treat", "therapy", "therapies", "medication", "medications",
          "cure", "manage", "managing", "first aid", "remedy", "remedies", "procedure",
          "procedures"},
         "treatment"},
        {"locations",
         {"location", "locations", "where", "nearest", "near me", "directions", "address",
          "addresses", "hospital", "hospitals", "clinic", "clinics", "facility", "facilities",
          "options nearby", "closest"},
         "facility"},
        {"research",
         {"research", "study", "studies", "trial", "trials", "evidence", "investigational",
          "latest", "experimental", "peer-reviewed", "pubmed"},
         "research"},
    };
    return table;
}

// Words that join two asks in one sentence ("... and what does it cost").
const Pattern& connector_pattern() {
    static const Pattern pattern(
        R"(\b(?:and then|and also|as well as|also|additionally|plus|then|along with|followed by|)"
        R"(and)\b|[;,])",
        Pattern::Case::Insensitive);
    return pattern;
}

// The facets the message touches, ordered by where each first appears (ties by label).
std::vector<const Facet*> facets_present(std::string_view message) {
    const std::string lower = to_lower(message);
    std::vector<std::pair<std::size_t, const Facet*>> found;
    for (const Facet& facet : facets()) {
        std::size_t first = std::string::npos;
        for (const std::string_view keyword : facet.keywords) {
            first = std::min(first, lower.find(keyword));
        }
        if (first != std::string::npos) found.emplace_back(first, &facet);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->label < b.second->label;
    });
    std::vector<const Facet*> ordered;
    for (const auto& [position, facet] : found) ordered.push_back(facet);
    return ordered;
}

bool research_offered(const std::set<std::string>& available_tools) {
    return available_tools.contains("research_workflow") ||
           available_tools.contains("deep_research");
}

// One part per scaffold, each with the whole message as typed so the shared subject (the
// condition, the place) stays in every part; facets that share a scaffold share its lookup.
std::vector<Part> facet_parts(std::string_view message,
                              const std::set<std::string>& available_tools) {
    const bool research = research_offered(available_tools);
    std::vector<Part> parts;
    for (const Facet* facet : facets_present(message)) {
        const Scaffold& scaffold = scaffold_named(
            facet->scaffold == "research" && !research ? "treatment" : facet->scaffold);
        const auto& expected = scaffold.expected_tools;
        const bool servable =
            expected.empty() || std::any_of(expected.begin(), expected.end(), [&](const auto& t) {
                return available_tools.contains(t);
            });
        if (!servable) continue;

        const auto existing = std::find_if(parts.begin(), parts.end(), [&](const Part& part) {
            return part.scaffold.name == scaffold.name;
        });
        if (existing == parts.end()) {
            parts.push_back({std::string(message), scaffold, std::string(facet->label)});
        } else if (existing->intent.find(facet->label) == std::string::npos) {
            existing->intent += ", ";
            existing->intent += facet->label;
        }
    }
    return parts;
}

// The model's proposed sub-questions: strings and numbers of the array between the reply's first
// "[" and last "]", trimmed, empty ones dropped. Prose around the array is tolerated.
std::vector<std::string> parse_proposals(std::string_view reply) {
    const std::size_t open = reply.find('[');
    const std::size_t close = reply.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
        return {};
    }
    Json array;
    try {
        array = json::parse_lenient(reply.substr(open, close - open + 1));
    } catch (const std::exception&) {
        return {};
    }
    if (!array.is_array()) return {};
    std::vector<std::string> proposals;
    for (const Json& item : array) {
        std::string text;
        if (item.is_string()) {
            text = std::string(trim(item.get<std::string>()));
        } else if (item.is_number()) {
            text = json::write_compact(item);
        }
        if (!text.empty()) proposals.push_back(std::move(text));
    }
    return proposals;
}

std::vector<std::string> model_split(std::string_view message, LLMBackend& backend) {
    const std::string prompt =
        render_chatml({{"system", std::string(SPLIT_PROMPT)}, {"user", std::string(message)}});
    try {
        return parse_proposals(
            backend.generate(prompt, {std::string(IM_END)}, SPLIT_MAX_TOKENS, SPLIT_TEMPERATURE));
    } catch (const std::exception& failure) {
        log_warning(std::string("decompose LLM failed: ") + failure.what());
        return {};
    }
}

std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool blank =
            c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (!blank && !in_word) ++words;
        in_word = !blank;
    }
    return words;
}

// The model's proposals that can stand as parts: the first MAX_PARTS, each of two words or more
// (a bare "stroke" is a topic, not a question) and none repeating another, each routed alone.
std::vector<Part> proposal_parts(const std::vector<std::string>& proposals,
                                 const std::set<std::string>& available_tools,
                                 const ToolIndex* tool_index) {
    std::vector<Part> parts;
    std::set<std::string> kept;
    const std::size_t considered = std::min(proposals.size(), MAX_PARTS);
    for (std::size_t i = 0; i < considered; ++i) {
        const std::string& query = proposals[i];
        if (word_count(query) < 2 || !kept.insert(to_lower(query)).second) continue;
        Scaffold scaffold = route(query, available_tools, tool_index);
        std::string intent = scaffold.name;
        parts.push_back({query, std::move(scaffold), std::move(intent)});
    }
    return parts;
}

Plan single_plan(std::string_view message, const std::set<std::string>& available_tools,
                 const ToolIndex* tool_index) {
    Scaffold scaffold = route(message, available_tools, tool_index);
    std::string intent = scaffold.name;
    return {{{std::string(message), std::move(scaffold), std::move(intent)}}, "single"};
}

}  // namespace

Plan decompose(std::string_view message, const std::set<std::string>& available_tools,
               LLMBackend* backend, const ToolIndex* tool_index) {
    // The model is asked only when the request both joins clauses and spans two facets; anything
    // plainer is split, if at all, by the facets alone.
    const bool looks_multipart =
        connector_pattern().found_in(message) && facets_present(message).size() >= 2;

    if (looks_multipart && backend != nullptr && backend->available()) {
        std::vector<Part> parts =
            proposal_parts(model_split(message, *backend), available_tools, tool_index);
        if (parts.size() >= 2) return {std::move(parts), "llm"};
    }

    std::vector<Part> parts = facet_parts(message, available_tools);
    if (parts.size() >= 2) return {std::move(parts), looks_multipart ? "heuristic" : "facets"};
    return single_plan(message, available_tools, tool_index);
}

}  // namespace calvadi::agent
