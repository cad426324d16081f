/*
 * Keeps a usage card for each tool the agent offers, plus a compact signature index over those
 * cards for nearest-tool search. The constructor registers each named schema once, in schema
 * order, and uses a built-in card where one exists or else a card made from the schema's
 * description. The index is built lazily on the first ready() call: all card texts are embedded in
 * one batch, and each row is quantized to a pellix signature packed into one buffer. Any failure
 * leaves the registry unready, and routing then uses keywords alone. nearest embeds the request,
 * ranks tools by Hamming distance and returns the closest permitted one with a confidence; card
 * renders a tool's card as prompt text.
 */
#include "agent/tool_registry.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <span>
#include <utility>

#include "base/log.h"
#include "encoder/text_encoder.h"
#include "pellix/pellix.h"

namespace calvadi::agent {
namespace {

// At most this many examples reach the prompt: a small model copies examples, so more of them
// crowd out the request itself.
constexpr std::size_t PROMPT_EXAMPLES = 3;

// The text the index embeds for a tool. The name is written twice so that it dominates.
std::string index_text(const std::string& name, const UsageCard& card) {
    // Joins the items with single spaces; an empty list yields an empty string.
    const auto joined = [](const std::vector<std::string>& items) {
        std::string text;
        for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
        return text;
    };
    // For example "treatment_lookup" starts as "treatment_lookup. treatment_lookup. Look up cited
    // ...". The "when" text and every example go into the index even though render_card leaves out
    // "when" and caps the examples it shows.
    return name + ". " + name + ". " + card.purpose + " " + card.when + " " + card.call + " " +
           joined(card.rules) + " " + joined(card.examples);
}

// A tool without a built-in card is described by its schema alone.
UsageCard plain_card(const std::string& name, const json::Json& schema) {
    // Only a string description becomes the purpose. The call line shows generic arguments, and
    // rules, examples and returns stay empty, so render_card prints just the header, the purpose
    // if any, and the call.
    UsageCard card;
    const auto description = schema.find("description");
    if (description != schema.end() && description->is_string()) card.purpose = *description;
    card.call = R"({"name":")" + name + R"(","arguments":{...}})";
    return card;
}

}  // namespace

// Positional fields follow the order purpose, when, call, rules, examples, returns, as index_text
// and render_card read them. Cards exist only for these five names; every other tool falls back to
// plain_card.
const std::map<std::string, UsageCard, std::less<>>& usage_cards() {
    static const std::map<std::string, UsageCard, std::less<>> cards = {
        {"emergency_lookup",
         {
             "Find facilities and emergency resources in the OFFLINE index — hospitals, "
             "shelters, veterinary/animal clinics, poison control, FEMA, search-and-rescue, and "
             "disaster/first-aid guidance.",
             "The user asks WHERE to find, or the NEAREST, hospital / shelter / vet / clinic / "
             "emergency resource.",
             R"~({"name":"emergency_lookup","arguments":{"need":"<what is needed>","kind":"<hospital|shelter|veterinary|emergency_resource|guidance|survival_resource>","location":"<city or lat,lon>"}})~",
             {
                 R"~(need = the specific thing sought, e.g. "hospital for a stroke" or "emergency vet".)~",
                 R"~(RESOLVE references from the conversation first — if the user says "the nearest one" about hospitals, pass need="hospital", not "the nearest one".)~",
                 "kind = set the matching type so a vet query cannot return a human hospital.",
                 "location = a city name or 'lat,lon'; carry it over from earlier in the "
                 "conversation so results stay local.",
             },
             {
                 R"~(User: "nearest hospital for a stroke in SF" -> {"need":"hospital for a stroke","kind":"hospital","location":"San Francisco"})~",
                 R"~(User: "emergency vet for my dog" -> {"need":"emergency vet","kind":"veterinary"})~",
             },
             "Ranked facilities with address and fields; relay them. Live prices are NOT "
             "included — say so and point the user to the facility.",
         }},
        {"treatment_lookup",
         {
             "Look up cited first-aid / treatment steps from the OFFLINE library.",
             "The user asks HOW to treat, manage, or give first aid for an injury or condition "
             "(bleeding, burns, stroke, choking, seizure, etc.).",
             R"~({"name":"treatment_lookup","arguments":{"condition":"<specific condition or injury>"}})~",
             {
                 R"~(condition = the SPECIFIC medical subject ONLY — e.g. "stroke", "severe bleeding", "burn".)~",
                 R"~(RESOLVE pronouns/references from the conversation BEFORE calling: if the user says "it"/"that"/"this" and the conversation is about a stroke, pass condition="stroke".)~",
                 "NEVER pass the user's whole sentence or a question as the condition.",
             },
             {
                 R"~(User: "how do I treat a stroke" -> {"condition":"stroke"})~",
                 R"~(Conversation is about a stroke; user: "what treatment options are there for it?" -> {"condition":"stroke"}   (you resolved "it" = stroke from the conversation))~",
                 R"~(WRONG: {"condition":"what treatment options are there for it?"}   (never pass the question))~",
             },
             "Cited guidance passages with sources. Relay them; never add steps, drugs, or doses "
             "of your own.",
         }},
        {"initiate_calvadi",
         {
             "Open or close the full-screen offline emergency screen.",
             "The user says 'Initiate Calvadi' or asks to open/close the emergency screen.",
             R"~({"name":"initiate_calvadi","arguments":{"state":"on|off"}})~",
             {"state = 'on' to open, 'off' to close."},
             {R"~(User: "Initiate Calvadi" -> {"state":"on"})~"},
             "The new screen state.",
         }},
        {"deep_research",
         {
             "ONLINE search of public medical research (PubMed, Europe PMC, ClinicalTrials.gov) "
             "for advanced/investigational treatments.",
             "The user asks for research, studies, trials, or investigational treatments.",
             R"~({"name":"deep_research","arguments":{"condition":"<generic condition>","intervention":"<optional therapy>"}})~",
             {
                 "condition = GENERIC medical terms, resolved from the conversation (not a "
                 "pronoun/sentence).",
                 "NEVER include the user's name, age, location, or any personal detail — the "
                 "query leaves the device.",
             },
             {R"~(User: "latest research on epilepsy diet therapy" -> {"condition":"treatment-resistant epilepsy","intervention":"ketogenic diet"})~"},
             "Research literature (not approved therapy). Keep each item's evidence label; "
             "present findings as investigational.",
         }},
        {"research_workflow",
         {
             "ONLINE multi-source, ranked EVIDENCE SUMMARY for a condition (plan → concurrent "
             "search → rank → grounded synthesis).",
             "The user wants a thorough, well-rounded review of current treatment evidence.",
             R"~({"name":"research_workflow","arguments":{"condition":"<generic condition>","intervention":"<optional therapy>"}})~",
             {
                 "condition = GENERIC medical terms, resolved from the conversation.",
                 "NEVER include personal data — the query leaves the device.",
             },
             {R"~(User: "review the evidence for treatment-resistant depression" -> {"condition":"treatment-resistant depression"})~"},
             "A cited evidence summary — decision support, not a recommendation; tell the user "
             "to consult a licensed clinician.",
         }},
    };
    return cards;
}

// The header and call line are always present; purpose, rules, examples and returns appear only
// when non-empty. Only the first three examples are shown, so a card with five examples renders
// three.
std::string render_card(std::string_view name, const UsageCard& card) {
    std::string text = "TOOL USAGE GUIDE — " + std::string(name);
    if (!card.purpose.empty()) text += "\n  purpose: " + card.purpose;
    text += "\n  call: " + card.call;
    if (!card.rules.empty()) {
        text += "\n  argument rules:";
        for (const std::string& rule : card.rules) text += "\n    - " + rule;
    }
    if (!card.examples.empty()) {
        text += "\n  examples:";
        const std::size_t shown = std::min(card.examples.size(), PROMPT_EXAMPLES);
        for (std::size_t i = 0; i < shown; ++i) text += "\n    - " + card.examples[i];
    }
    if (!card.returns.empty()) text += "\n  returns: " + card.returns;
    return text;
}

// Schemas without a string name, with an empty name, or repeating a name already seen are skipped,
// and the first one wins. names_ keeps schema order, which becomes the row order of the index and
// the order in which ties are broken. The encoder is dereferenced later, so it must outlive the
// registry.
ToolRegistry::ToolRegistry(const std::vector<json::Json>& schemas,
                           const encoder::TextEncoder* encoder)
    : encoder_(encoder) {
    const auto& builtin = usage_cards();
    for (const json::Json& schema : schemas) {
        const auto name_field = schema.find("name");
        if (name_field == schema.end() || !name_field->is_string()) continue;
        const std::string name = *name_field;
        if (name.empty() || cards_.count(name) > 0) continue;
        names_.push_back(name);
        const auto card = builtin.find(name);
        cards_.emplace(name, card != builtin.end() ? card->second : plain_card(name, schema));
    }
}

// std::call_once runs the build exactly once, even when threads race. A failed build is never
// retried, so the registry stays unready for its whole life.
bool ToolRegistry::ready() const {
    std::call_once(built_, [this] { build_index(); });
    return ready_;
}

void ToolRegistry::build_index() const {
    // A missing encoder or an empty tool list leaves the registry unready without logging a
    // warning.
    if (encoder_ == nullptr || names_.empty()) return;
    std::string failure;
    try {
        std::vector<std::string> texts;
        for (const std::string& name : names_) texts.push_back(index_text(name, cards_.at(name)));
        const auto embeddings = encoder_->encode_batch(texts, /*is_query=*/false);
        // The row count must match the tool count, because row i is read as the embedding of
        // names_[i].
        if (!embeddings) {
            failure = "no embeddings";
        } else if (embeddings->rows != names_.size()) {
            failure = std::to_string(embeddings->rows) + " embeddings for " +
                      std::to_string(names_.size()) + " tools";
        } else {
            // Signatures are packed back to back in names_ order. nearest reads them with a stride
            // of SIG_BYTES.
            std::vector<std::uint8_t> signatures;
            for (std::size_t i = 0; i < embeddings->rows; ++i) {
                const pellix::Signature signature =
                    pellix::quantize(std::span<const float>(embeddings->row(i), encoder::TEXT_DIM));
                signatures.insert(signatures.end(), signature.begin(), signature.end());
            }
            // ready_ turns true only after the signatures are in place, so a thrown exception can
            // never leave the registry looking ready with a partial table.
            signatures_ = std::move(signatures);
            ready_ = true;
            return;
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    log_warning("tool registry index build failed (" + failure + ") — keyword routing only");
}

NearestTool ToolRegistry::nearest(std::string_view text, const std::set<std::string>* among) const {
    // An unready registry returns an empty result, whose missing name tells route to keep its
    // keyword decision.
    if (!ready()) return {};
    try {
        // The request is encoded as a query, while the card texts were encoded as documents in
        // build_index.
        const auto embedding = encoder_->encode(text, /*is_query=*/true);
        if (!embedding) return {};
        const pellix::Signature query = pellix::quantize(std::span<const float>(*embedding));
        const pellix::TableView table(signatures_.data(), names_.size(), pellix::SIG_BYTES);
        const std::vector<std::int32_t> distances = pellix::hamming_batch(table, query);

        // Sorts positions rather than names so each distance stays matched to its tool. The stable
        // sort leaves equally distant tools in schema order.
        std::vector<std::size_t> order(names_.size());
        std::iota(order.begin(), order.end(), 0);
        // Equal distances keep schema order.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return distances[a] < distances[b]; });
        // The first ranked tool that is in `among`, or simply the first when `among` is null, is
        // returned. If none is allowed, the result is empty.
        for (const std::size_t i : order) {
            if (among != nullptr && among->count(names_[i]) == 0) continue;
            return {names_[i], pellix::distance_to_confidence(distances[i])};
        }
    } catch (const std::exception&) {
        // A search that cannot run leaves routing to its keywords.
    }
    return {};
}

RoutingThresholds ToolRegistry::thresholds() const {
    // Without an encoder this falls back to the ONNX thresholds, though nearest then never returns
    // a name to compare against them.
    return routing_thresholds(encoder_ != nullptr ? encoder_->backend() : "onnx");
}

// An unknown tool name gives an empty string instead of a card.
std::string ToolRegistry::card(std::string_view name) const {
    const auto found = cards_.find(name);
    return found != cards_.end() ? render_card(name, found->second) : std::string();
}

}  // namespace calvadi::agent
