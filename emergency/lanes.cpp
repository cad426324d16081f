#include "emergency/lanes.h"

#include "base/text.h"

namespace calvadi::emergency {

std::optional<Lane> lane_named(std::string_view name) {
    for (std::size_t i = 0; i < LANE_NAMES.size(); ++i) {
        if (LANE_NAMES[i] == name) return static_cast<Lane>(i);
    }
    return std::nullopt;
}

std::optional<Lane> lane_of(std::string_view kind) {
    const std::string_view k = trim(kind);
    if (k == "guidance" || k == "knowledge_doc") return Lane::Guidance;
    if (k == "shelter" || k == "hospital" || k == "veterinary" || k == "mental_health_provider") {
        return Lane::Facility;
    }
    if (k == "emergency_resource" || k == "survival_resource") return Lane::Resource;
    return std::nullopt;
}

}  // namespace calvadi::emergency
