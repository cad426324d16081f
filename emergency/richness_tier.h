// The richness tier of a corpus record (0 is best): how much checked detail it carries. Searches
// rank by tier before distance, so a hospital with published ratings and designations comes
// ahead of a bare name with a phone number.
//
//   int tier = richness_tier(record);   // 0..3
#pragma once

#include <array>
#include <string_view>

#include "base/json_writer.h"

namespace calvadi::emergency {

// Ratings, prices and designations from published sources.
inline constexpr std::array<std::string_view, 12> AUTHORITATIVE_KEYS = {
    "cms_rating",           "pricing",          "cpt_prices",
    "drg_prices",           "ownership",        "success_rate",
    "patient_satisfaction", "years_experience", "total_patients",
    "insurance_accepted",   "trauma_level",     "service_lines"};
inline constexpr std::array<std::string_view, 8> DETAIL_KEYS = {
    "address", "phone", "website", "specialty", "email", "hours", "contact", "operator"};
// Guidance from the bulk master database ranks below the authored library.
inline constexpr std::string_view MASTER_DATABASE_PREFIX = "05_Master_Database/";

// A value counts as present unless it is missing, null, empty text, an empty list or an empty
// object; 0 and false are present.
bool is_present(const json::Json& value);

// Guidance and knowledge documents ("kind", trimmed).
bool is_content_kind(std::string_view kind);

// The rule itself, from what a record carries: content kinds 1 under MASTER_DATABASE_PREFIX,
// else 0; other records 0 with any authoritative key, else by present detail keys: two or more
// 1, one 2, none 3.
int tier_of(bool content_kind, bool master_doc, bool authoritative, int detail_count);

int richness_tier(const json::Json& record);

}  // namespace calvadi::emergency
