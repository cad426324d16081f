#include "emergency/cost_bundles.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "emergency/pattern.h"
#include "emergency/place_text.h"

namespace calvadi::emergency {
namespace {

using json::Json;

constexpr std::string_view EN_DASH = "\u2013";
constexpr std::string_view DISCLAIMER =
    " \u2014 medians from this hospital's published price list, not a quote";

struct Bundle {
    std::string_view key;
    std::string_view label;
    std::vector<std::string_view> drg_codes;  // severity levels of one inpatient stay
    std::vector<std::string_view> cpt_codes;  // outpatient procedures of one episode
    Pattern pattern;                          // searched in lower-cased text
};

// In match order: the first bundle whose pattern is found wins.
const std::vector<Bundle>& bundles() {
    static const std::vector<Bundle> table = [] {
        std::vector<Bundle> t;
        const auto add = [&t](std::string_view key, std::string_view label,
                              std::vector<std::string_view> drg, std::vector<std::string_view> cpt,
                              std::string_view pattern) {
            t.push_back({key, label, std::move(drg), std::move(cpt),
                         Pattern(pattern, Pattern::Case::Sensitive)});
        };
        add("stroke", "Stroke inpatient stay", {"064", "065", "066"}, {},
            R"(stroke|brain attack|cerebral infarct)");
        add("heart_attack", "Heart-attack (acute MI) inpatient stay",
            {"280", "281", "282", "246", "247"}, {},
            R"(heart attack|myocardial|stemi|cardiac arrest)");
        add("heart_failure", "Heart-failure inpatient stay", {"291", "292", "293"}, {},
            R"(heart failure)");
        add("pneumonia", "Pneumonia inpatient stay", {"193", "194", "195"}, {}, R"(pneumonia)");
        add("copd", "COPD inpatient stay", {"190", "191", "192"}, {}, R"(\bcopd\b|emphysema)");
        add("sepsis", "Sepsis inpatient stay", {"871", "872"}, {}, R"(sepsis|septic)");
        add("gi_bleed", "GI-bleed inpatient stay", {"377", "378", "379"}, {},
            R"(gi bleed|gastrointestinal (bleed|hemorrhage)|bleeding ulcer)");
        add("kidney_uti", "Kidney/UTI inpatient stay", {"689", "690"}, {},
            R"(kidney infection|\buti\b|urinary tract)");
        add("childbirth", "Childbirth stay (vaginal or cesarean, by severity)",
            {"805", "807", "783", "784", "785"}, {},
            R"(childbirth|labor and delivery|deliver(y|ing a baby)|cesarean|c-section|maternity|pregnan)");
        add("joint_replacement", "Hip/knee replacement", {"469", "470"}, {"27447"},
            R"((hip|knee|joint) replacement)");
        add("spinal_fusion", "Spinal-fusion inpatient stay", {"459", "460"}, {},
            R"(spinal fusion|back surgery)");
        add("gallbladder", "Gallbladder removal", {"417", "418", "419"}, {"47562"},
            R"(gallbladder|cholecyst)");
        add("psych_inpatient", "Inpatient psychiatric stay", {"885"}, {},
            R"(psychiatric (stay|admission|hospitalization))");
        add("er_visit", "Emergency-room visit (severity levels 3\u20135)", {"313"},
            {"99283", "99284", "99285"}, R"(emergency room|er visit|\ber\b cost|chest pain)");
        add("colonoscopy", "Colonoscopy (diagnostic)", {}, {"45378"}, R"(colonoscopy)");
        add("cataract", "Cataract surgery", {}, {"66984"}, R"(cataract)");
        return t;
    }();
    return table;
}

const Bundle* bundle_named(std::string_view key) {
    for (const Bundle& bundle : bundles()) {
        if (bundle.key == key) return &bundle;
    }
    return nullptr;
}

// The record's price slots for `codes`, in code order, each copied behind "code" and "type".
// A slot's own "code" or "type" replaces the value but keeps the key's first place.
std::vector<Json> priced_items(const Json& record, std::string_view field,
                               const std::vector<std::string_view>& codes, std::string_view type) {
    std::vector<Json> items;
    const auto prices = record.find(field);
    if (prices == record.end() || !prices->is_object()) return items;
    for (const std::string_view code : codes) {
        const auto slot = prices->find(code);
        if (slot == prices->end() || !slot->is_object()) continue;
        Json item = {{"code", code}, {"type", type}};
        for (const auto& [key, value] : slot->items()) item[key] = value;
        items.push_back(std::move(item));
    }
    return items;
}

// The non-zero medians under `key`; anything but a finite number is no price.
std::vector<double> medians(const std::vector<Json>& items, std::string_view key) {
    std::vector<double> values;
    for (const Json& item : items) {
        const auto value = item.find(key);
        if (value == item.end() || !value->is_number()) continue;
        const auto amount = value->get<double>();
        if (std::isfinite(amount) && amount != 0) values.push_back(amount);
    }
    return values;
}

std::string range_text(const std::vector<double>& values) {
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    if (*lowest == *highest) return money_text(*lowest);
    return money_text(*lowest) + std::string(EN_DASH) + money_text(*highest);
}

}  // namespace

std::string money_text(double amount) {
    // Prices are stored as medians with cents; the default rounding mode rounds ties to even.
    const double rounded = std::nearbyint(amount);
    std::array<char, 400> buffer{};  // room for every finite double written out in full
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                       std::fabs(rounded), std::chars_format::fixed, 0);
    const std::string_view digits(buffer.data(),
                                  static_cast<std::size_t>(written.ptr - buffer.data()));
    std::string text = rounded < 0 ? "-$" : "$";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::optional<std::string_view> match(std::string_view text) {
    const std::string lowered = lower_text(text);
    for (const Bundle& bundle : bundles()) {
        if (bundle.pattern.found_in(lowered)) return bundle.key;
    }
    return std::nullopt;
}

std::optional<Json> estimate(const Json& record, std::string_view bundle_key) {
    const Bundle* bundle = bundle_named(bundle_key);
    if (bundle == nullptr) return std::nullopt;
    std::vector<Json> stay = priced_items(record, "drg_prices", bundle->drg_codes, "drg");
    std::vector<Json> procedure = priced_items(record, "cpt_prices", bundle->cpt_codes, "cpt");

    std::vector<std::string> parts;
    for (const auto& [key, label] : {std::pair{"cash", "cash"}, std::pair{"neg", "negotiated"}}) {
        const std::vector<double> stay_medians = medians(stay, key);
        if (!stay_medians.empty()) {
            std::string part = "inpatient stay " + range_text(stay_medians) + " " + label;
            if (std::string_view(key) == "cash" && stay_medians.size() > 1) {
                part += " (" + std::to_string(stay_medians.size()) + " severity level(s))";
            }
            parts.push_back(std::move(part));
            continue;
        }
        // Procedures are parts of the episode the stay would already price.
        const std::vector<double> procedure_medians = medians(procedure, key);
        if (!procedure_medians.empty()) {
            parts.push_back("procedure " + range_text(procedure_medians) + " " + label);
        }
    }
    if (parts.empty()) return std::nullopt;

    std::string display = std::string(bundle->label) + ": ";
    for (std::size_t i = 0; i < parts.size(); ++i) display += (i > 0 ? "; " : "") + parts[i];
    display += DISCLAIMER;

    Json items = Json::array();
    for (Json& item : stay) items.push_back(std::move(item));
    for (Json& item : procedure) items.push_back(std::move(item));
    return Json{{"bundle", bundle->key},
                {"label", bundle->label},
                {"items", std::move(items)},
                {"display", std::move(display)}};
}

std::optional<std::string_view> attach(std::vector<Json>& results, std::string_view need) {
    const std::optional<std::string_view> key = match(need);
    if (!key) return std::nullopt;
    for (Json& result : results) {
        if (!result.is_object()) continue;
        const auto kind = result.find("kind");
        if (kind == result.end() || *kind != "hospital") continue;
        if (std::optional<Json> cost = estimate(result, *key)) {
            result["cost_estimate"] = std::move(*cost);
        }
    }
    return key;
}

}  // namespace calvadi::emergency
