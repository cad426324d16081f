// Telephone numbers in prose, national and international, in any common writing.
#pragma once

#include <string_view>
#include <vector>

#include "research/entity.h"

namespace calvadi::research {

std::vector<Entity> find_phone_numbers(std::string_view text);

}  // namespace calvadi::research
