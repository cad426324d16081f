// Lanes: the record kinds grouped into logical indices that are ranked apart, so that a few
// dozen shelters are never buried under a hundred thousand hospitals.
//
//   lane_of("hospital");   // Lane::Facility
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace calvadi::emergency {

// In tie order; the numbers are the cached per-record lane numbers.
enum class Lane : unsigned char { Guidance = 0, Facility = 1, Resource = 2 };

inline constexpr std::array<std::string_view, 3> LANE_NAMES = {"guidance", "facility", "resource"};

inline std::string_view lane_name(Lane lane) { return LANE_NAMES[static_cast<std::size_t>(lane)]; }
std::optional<Lane> lane_named(std::string_view name);

// The lane of a record kind (trimmed); std::nullopt for a kind outside every lane.
std::optional<Lane> lane_of(std::string_view kind);

}  // namespace calvadi::emergency
