#include "alerts/hazard_playbook.h"

#include <exception>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace calvadi::alerts {

namespace {

struct HazardRule {
    std::vector<std::string_view> needles;  // matched inside the lower-cased event name
    Playbook playbook;
};

// Walked in order, so the narrower hazard comes first (flash flood before flood). Needles that
// end short are stems: "volcan" meets volcano and volcanic, "evacuat" evacuate and evacuation.
// Each search text names its hazard, so the hazard's own guide leads: without "extreme heat",
// "extreme cold", "snow" and "order", the heat-illness, frostbite, hypothermia and
// smoke-inhalation first-aid guides came before the heat, cold, winter storm and wildfire ones.
const std::vector<HazardRule>& hazard_rules() {
    static const std::vector<HazardRule> rules = {
        {{"tornado"}, {"Tornado", "tornado shelter take cover interior room basement"}},
        {{"hurricane", "tropical storm", "typhoon", "storm surge"},
         {"Hurricane", "hurricane evacuation storm surge preparation"}},
        {{"tsunami"}, {"Tsunami", "tsunami evacuation move to high ground inland"}},
        {{"flash flood"}, {"Flash flood", "flash flood turn around do not drive through water"}},
        {{"flood", "hydrologic"}, {"Flood", "flood water safety contamination returning home"}},
        {{"fire", "red flag", "smoke"},
         {"Wildfire", "wildfire evacuation order go bag smoke inhalation"}},
        {{"earthquake", "aftershock"},
         {"Earthquake", "earthquake aftershock structural damage gas leak injury"}},
        {{"volcan", "ashfall", "lahar"},
         {"Volcanic activity", "volcanic ash protection respiratory evacuation"}},
        {{"extreme heat", "excessive heat", "heat advisory", "heat warning"},
         {"Extreme heat", "extreme heat heat illness heat stroke cooling hydration"}},
        {{"extreme cold", "wind chill", "freeze", "frost"},
         {"Extreme cold", "extreme cold hypothermia frostbite warming shelter"}},
        {{"winter storm", "blizzard", "ice storm", "snow"},
         {"Winter storm", "winter storm snow power outage heating carbon monoxide"}},
        {{"severe thunderstorm", "lightning", "high wind", "wind advisory"},
         {"Severe storm", "lightning safety severe storm shelter downed power line"}},
        {{"dust storm", "blowing dust"},
         {"Dust storm", "dust storm visibility respiratory pull aside stay put"}},
        {{"hazmat", "chemical", "radiolog", "nuclear", "biolog", "cbrne"},
         {"Hazardous material", "shelter in place seal room chemical exposure decontamination"}},
        {{"boil water", "water advisory", "contaminat"},
         {"Water safety", "drinking water disinfection boil water purification"}},
        {{"travel advisory", "travel advice", "embassy", "consular"},
         {"Travel advisory",
          "travel safety embassy consulate registration documents evacuation routes local "
          "emergency numbers"}},
        {{"evacuat", "shelter in place", "civil", "law enforcement", "security"},
         {"Civil emergency", "evacuation planning documents reunification"}},
        {{"power", "utility", "infrastructure", "outage"},
         {"Infrastructure", "power outage food safety generator carbon monoxide"}},
        {{"air quality", "ozone", "smoke advisory"},
         {"Air quality", "smoke air quality respiratory mask indoor air"}},
    };
    return rules;
}

// When no needle matches: the alert's CAP category, by the label of the playbook it takes.
struct CategoryRule {
    std::string_view category;
    std::string_view label;
};
constexpr CategoryRule CATEGORY_RULES[] = {
    {"Fire", "Wildfire"},
    {"Geo", "Earthquake"},
    {"Health", "Water safety"},
    {"CBRNE", "Hazardous material"},
    {"Security", "Civil emergency"},
    {"Infra", "Infrastructure"},
};

constexpr Playbook GENERIC = {"Emergency", "emergency preparedness evacuation go bag"};

// The sources an instruction can be credited to by name; any other code is shown as it is.
struct Attribution {
    std::string_view source;
    std::string_view name;
};
constexpr Attribution ATTRIBUTIONS[] = {
    {"nws", "National Weather Service"},      {"usgs", "USGS"},
    {"statetravel", "U.S. State Department"}, {"usembassy", "U.S. Embassy"},
    {"fcdo", "UK Foreign Office (FCDO)"},
};

// A text field of the record, empty when missing or not text.
std::string_view text_field(const Json& alert, const char* key) {
    if (!alert.is_object()) return {};
    const auto it = alert.find(key);
    if (it == alert.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

const Playbook& playbook_labelled(std::string_view label) {
    for (const HazardRule& rule : hazard_rules()) {
        if (rule.playbook.label == label) return rule.playbook;
    }
    return GENERIC;
}

std::string attribution(const Json& alert) {
    const auto it = alert.find("source");
    if (it == alert.end() || it->is_null()) return {};
    // The source is free text upstream; a code that is not text is shown as its JSON text.
    const std::string code = it->is_string() ? it->get<std::string>() : json::write_utf8(*it);
    for (const Attribution& known : ATTRIBUTIONS) {
        if (known.source == code) return std::string(known.name);
    }
    return code;
}

Json guidance_entry(const Json& record) {
    Json title = nullptr;
    for (const char* key : {"title", "name", "label"}) {
        const auto it = record.find(key);
        if (it != record.end() && !it->is_null()) {
            title = *it;
            break;
        }
    }
    return {{"title", title},
            {"topic", record.value("topic", Json())},
            {"doc_path", record.value("doc_path", Json())},
            {"heading_id", record.value("heading_id", Json())},
            {"source", record.value("source", Json())}};
}

Json guidance_for(const emergency::EmergencyIndex& index, const Playbook& playbook) {
    Json guidance = Json::array();
    try {
        const auto answer = index.query_ex(playbook.guidance, "guidance", "", PLAYBOOK_GUIDES);
        for (const Json& record : answer.results) guidance.push_back(guidance_entry(record));
    } catch (const std::exception&) {
        log_error("playbook guidance lookup failed");
        return Json::array();
    }
    return guidance;
}

}  // namespace

Playbook playbook_for(const Json& alert) {
    const std::string event = to_lower(text_field(alert, "event"));
    // A smoke advisory is about the air, not a fire front: checked before "smoke" can match.
    if (event.find("smoke advisory") != std::string::npos) return playbook_labelled("Air quality");
    for (const HazardRule& rule : hazard_rules()) {
        for (std::string_view needle : rule.needles) {
            if (event.find(needle) != std::string::npos) return rule.playbook;
        }
    }
    const std::string_view category = text_field(alert, "category");
    for (const CategoryRule& rule : CATEGORY_RULES) {
        if (rule.category == category) return playbook_labelled(rule.label);
    }
    return GENERIC;
}

Json bind(const emergency::EmergencyIndex& index, const Json& alert) {
    const Playbook playbook = playbook_for(alert);
    Json result = {{"playbook", playbook.label}, {"guidance", guidance_for(index, playbook)}};
    const std::string_view instruction = trim(text_field(alert, "instruction"));
    if (!instruction.empty()) {
        result["instruction"] = instruction;
        result["instruction_source"] = attribution(alert);
    }
    return result;
}

}  // namespace calvadi::alerts
