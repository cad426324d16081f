// Identifiers found by their shape: contact details, account and card numbers, licences,
// record numbers, street addresses, ZIP codes, coordinates, ages, and dates and times written
// in figures or in prose. Shapes that carry a check digit or a number range are validated.
#pragma once

#include <string_view>
#include <vector>

#include "research/entity.h"

namespace calvadi::research {

std::vector<Entity> find_pattern_entities(std::string_view text);

// Record and plan numbers without a keyword, written as one word mixing letters and digits
// ("1EG4-TE5-MK73", "XK4T902"), among `words` (the text's `words_of`).
std::vector<Entity> find_code_words(std::string_view text, const std::vector<TextSpan>& words);

}  // namespace calvadi::research
