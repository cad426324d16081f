#include "agent/tools/urgent_guidance.h"

#include <algorithm>

#include "agent/tools/offline_tools.h"
#include "agent/tools/record_summary.h"
#include "base/text.h"
#include "pellix/pellix.h"
#include "triage/life_safety.h"

namespace calvadi::agent {
namespace {

using json::Json;
using triage::Finding;

// Sections of the urgent guide placed before the other recognised guides' best sections.
constexpr std::size_t LEADING_SECTIONS = 2;

// The resource records named by `ids`, as {"name", "phone", "country", "description",
// "services"}; ids the corpus does not hold are left out.
Json resources(const emergency::EmergencyIndex& index, const emergency::RecordLookup& lookup,
               const std::vector<std::string>& ids) {
    Json list = Json::array();
    for (const std::string& id : ids) {
        const auto row = lookup.resource_row(id);
        if (!row) continue;
        const Json record = index.record(*row);
        const auto services = record.find("services");
        list.push_back(
            {{"name", field(record, "name")},
             {"phone", field(record, "phone")},
             {"country", field(record, "country")},
             {"description", field(record, "description")},
             {"services",
              services != record.end() && services->is_array() ? *services : Json::array()}});
    }
    return list;
}

// The guide's sections, nearest to the question's signature first (ties in document order).
std::vector<Json> guide_sections(const emergency::EmergencyIndex& index,
                                 const emergency::RecordLookup& lookup, const std::string& guide,
                                 const pellix::Signature& query) {
    std::vector<std::pair<std::int32_t, std::uint32_t>> ranked;
    for (std::uint32_t row : lookup.guide_rows(guide)) {
        const auto bytes = index.index().row(row);
        const pellix::TableView one(bytes.data(), 1, bytes.size());
        ranked.emplace_back(pellix::hamming_batch(one, query).front(), row);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Json> sections;
    for (const auto& [distance, row] : ranked) {
        Json record = index.record(row);
        record["hamming"] = distance;
        record["confidence"] = round_decimal(pellix::distance_to_confidence(distance), 3);
        record["urgent"] = true;
        add_doc_url(record);
        sections.push_back(std::move(record));
    }
    return sections;
}

// Moves the section with this heading id to the front; the others keep their order.
void lead_with(std::vector<Json>& sections, const std::string& heading_id) {
    const auto found = std::find_if(sections.begin(), sections.end(), [&](const Json& record) {
        return field(record, "heading_id") == heading_id;
    });
    if (found != sections.end()) std::rotate(sections.begin(), found, found + 1);
}

std::string guide_title(const std::vector<Json>& sections) {
    if (sections.empty()) return {};
    const std::string topic = field(sections.front(), "topic");
    return topic.empty() ? field(sections.front(), "title") : topic;
}

std::string phones(const Json& list) {
    std::string text;
    for (const Json& entry : list) {
        if (!text.empty()) text += " / ";
        text += entry["phone"].get<std::string>();
    }
    return text;
}

std::string lead_line(const triage::Situation& situation, const Json& call, const Json& hotlines) {
    std::string lead = "URGENT: this sounds like " + situation.label + ". ";
    lead += call.empty() ? "Call your local emergency number now."
                         : "Call " + phones(call) + " (or your local emergency number) now.";
    for (const Json& line : hotlines) {
        lead += " " + line["name"].get<std::string>() + " (" + line["phone"].get<std::string>() +
                "): " + line["description"].get<std::string>();
    }
    return lead;
}

}  // namespace

std::optional<UrgentGuidance> urgent_guidance(const emergency::EmergencyIndex& index,
                                              std::string_view question) {
    const std::vector<Finding> findings = triage::LifeSafetyTriage::builtin().assess(question);
    if (findings.empty()) return std::nullopt;
    // Held for the whole call: another request may replace the index's caches meanwhile, and the
    // lookup lives inside them.
    const auto caches = index.caches();
    const emergency::RecordLookup& lookup = caches->lookup(index.records());
    const auto vector = index.encoder().encode(question);
    const pellix::Signature query =
        vector ? pellix::quantize(std::span<const float>(*vector)) : pellix::Signature();

    const triage::Situation& first = *findings.front().situation;
    UrgentGuidance urgent;
    std::vector<Json> others;
    Json also = Json::array();
    for (const Finding& finding : findings) {
        const triage::Situation& situation = *finding.situation;
        if (&situation == &first) continue;
        also.push_back(
            {{"situation", situation.id}, {"label", situation.label}, {"guide", situation.guide}});
        if (situation.guide == first.guide) continue;
        const auto sections = guide_sections(index, lookup, situation.guide, query);
        if (!sections.empty()) others.push_back(sections.front());
    }
    std::vector<Json> sections = guide_sections(index, lookup, first.guide, query);
    // "I want to end my life" needs the steps for the person at risk, not for a helper.
    if (findings.front().about_self && !first.self_section.empty()) {
        lead_with(sections, first.self_section);
    }
    const std::string title = guide_title(sections);
    const std::size_t leading = std::min(sections.size(), LEADING_SECTIONS);
    sections.insert(sections.begin() + static_cast<std::ptrdiff_t>(leading), others.begin(),
                    others.end());
    urgent.sections = std::move(sections);

    const Json call = resources(index, lookup, first.call);
    const Json hotlines = resources(index, lookup, first.hotlines);
    urgent.lead = lead_line(first, call, hotlines);
    urgent.object = {
        {"situation", first.id},
        {"label", first.label},
        {"signs", findings.front().signs},
        {"guide",
         {{"doc_path", first.guide}, {"title", title}, {"doc_url", guide_url(first.guide)}}},
        {"call", call},
        {"hotlines", hotlines},
        {"also", also},
        {"line", urgent.lead}};
    return urgent;
}

Json urgent_guides(const emergency::EmergencyIndex& index) {
    // Held for the whole call: another request may replace the index's caches meanwhile, and the
    // lookup lives inside them.
    const auto caches = index.caches();
    const emergency::RecordLookup& lookup = caches->lookup(index.records());
    std::vector<const triage::Situation*> situations;
    for (const triage::Situation& s : triage::LifeSafetyTriage::builtin().situations())
        situations.push_back(&s);
    std::stable_sort(situations.begin(), situations.end(), [](const auto* a, const auto* b) {
        return a->screen_order < b->screen_order;
    });
    Json guides = Json::array();
    for (const triage::Situation* s : situations) {
        const auto rows = lookup.guide_rows(s->guide);
        if (rows.empty()) continue;
        const Json first = index.record(rows.front());
        const std::string topic = field(first, "topic");
        guides.push_back({{"situation", s->id},
                          {"button", s->button},
                          {"label", s->label},
                          {"title", topic.empty() ? s->button : topic},
                          {"doc_url", guide_url(s->guide)}});
    }
    return guides;
}

std::vector<Json> urgent_first(const std::vector<Json>& sections, std::vector<Json> rest,
                               std::size_t k) {
    std::vector<Json> merged(sections.begin(), sections.end());
    const auto already = [&](const Json& record) {
        const std::string id = field(record, "memory_id");
        return std::any_of(merged.begin(), merged.end(),
                           [&](const Json& r) { return field(r, "memory_id") == id; });
    };
    for (Json& record : rest) {
        if (!already(record)) merged.push_back(std::move(record));
    }
    merged.resize(std::min(merged.size(), k));
    return merged;
}

}  // namespace calvadi::agent
