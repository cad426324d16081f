// Identifiers found by their shape: contact details, account and card numbers, licences,
// record numbers, street addresses, ZIP codes, coordinates, ages, and dates and times written
// in figures or in prose. Shapes that carry a check digit or a number range are validated.
#pragma once

#include <string_view>
#include <vector>

#include "research/entity.h"

namespace calvadi::research {

std::vector<Entity> find_pattern_entities(std::string_view text);

}  // namespace calvadi::research
