// The hazard playbook: for an alert in force, the offline guidance that fits its hazard, looked up
// in the emergency index on the device, plus the issuing forecaster's own instruction, word for
// word and credited to its source. The application adds no instruction of its own, and attaches
// no facilities: a ranked list of places beside a warning reads as a referral.
//
//   Playbook playbook = playbook_for(alert);   // {"Tornado", "tornado shelter take cover ..."}
//   Json result = alerts::bind(index, alert);  // {"playbook": "Tornado", "guidance": [...], ...}
#pragma once

#include <string_view>

#include "base/json_writer.h"
#include "emergency/emergency_index.h"

namespace calvadi::alerts {

using Json = json::Json;

inline constexpr std::size_t PLAYBOOK_GUIDES = 3;

struct Playbook {
    std::string_view label;     // the hazard's display name
    std::string_view guidance;  // the need searched among the index's guidance records
};

// The playbook whose needle occurs in the alert's lower-cased `event`, else the one for its
// `category`, else the generic Emergency playbook: every alert gets one.
Playbook playbook_for(const Json& alert);

// {"playbook", "guidance": up to 3 {title, topic, doc_path, heading_id, source}} and, when the
// alert carries a non-blank `instruction`, "instruction" (trimmed) with "instruction_source".
// Never fails because of the alert; a failed lookup gives an empty guidance list.
// Call it qualified (alerts::bind): the record type brings std::bind in by argument lookup.
Json bind(const emergency::EmergencyIndex& index, const Json& alert);

}  // namespace calvadi::alerts
