// Typical-cost estimates for hospital results, computed only from the medians a hospital record
// carries from its own published price list ("drg_prices", "cpt_prices"). A condition named in
// the need picks a bundle of billing codes; a hospital that prices some of them gets a
// "cost_estimate". The figures travel with the results, so the agent can quote them without
// doing arithmetic of its own.
//
//   attach(results, "stroke hospital in Duluth");   // "stroke"; priced hospitals gain:
//   // {"bundle": "stroke", "label": "Stroke inpatient stay", "items": [...],
//   //  "display": "Stroke inpatient stay: inpatient stay $20,000–$30,000 cash (2 severity ..."}
//
// The DRGs of a bundle are severity levels of one inpatient stay: they show as a range, never a
// sum. The procedure codes (CPT) show only when the stay itself carries no price.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace calvadi::emergency {

// The key of the first bundle whose pattern occurs in the lower-cased `text` ("heat stroke" ->
// "stroke", "chest pain" -> "er_visit"); std::nullopt when none does.
std::optional<std::string_view> match(std::string_view text);

// The cost estimate of `record` for the bundle: {"bundle", "label", "items", "display"}, or
// std::nullopt for an unknown bundle key or a record that prices none of the bundle's codes with
// a non-zero "cash" or "neg" median.
std::optional<json::Json> estimate(const json::Json& record, std::string_view bundle_key);

// Matches `need` and sets "cost_estimate" on every hospital result that gets one. Returns the
// matched bundle key, whether or not any result was priced; without a match nothing changes.
std::optional<std::string_view> attach(std::vector<json::Json>& results, std::string_view need);

// A finite amount as whole dollars, ties to even, with thousands commas: 12345.5 -> "$12,346",
// 2.5 -> "$2".
std::string money_text(double amount);

}  // namespace calvadi::emergency
