// One recognised span: where it is, its category label and how sure the recogniser is.
#pragma once

#include <string_view>

#include "research/text_span.h"

namespace calvadi::research {

// Spans scoring below this are kept in the text; the threshold is low on purpose, since a
// removed word only weakens a literature query while a leaked name is a breach of privacy.
inline constexpr float SCORE_THRESHOLD = 0.3f;

struct Entity {
    TextSpan span;
    std::string_view label;  // "PERSON", "LOCATION", "DATE_TIME", "NRP", "EMAIL_ADDRESS", ...
    float score = 0;
};

}  // namespace calvadi::research
