// The keyword reducer: removes what a list can enumerate from already scrubbed text (e-mail
// addresses, phone and id numbers, bare numbers, personal-context words, US state names, the
// word after a naming trigger) and keeps a short keyword query.
//
//   reduce_keywords("Dr Jane Smith, 72-year-old, Ohio, severe asthma", {});  // "Smith severe
//   asthma"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "research/text_span.h"

namespace calvadi::research {

inline constexpr std::size_t MAX_QUERY_WORDS = 8;

// `protected_terms` are sorted, disjoint spans of `text` holding protected medical terms: the
// number and e-mail steps leave them alone and the word lists never drop their words, so
// "COVID-19" and "type 2 diabetes" stay whole; a word after a naming trigger still goes.
// At most `max_words` words are kept.
std::string reduce_keywords(std::string_view text, const std::vector<TextSpan>& protected_terms,
                            std::size_t max_words = MAX_QUERY_WORDS);

// Whether `lower` (lower-cased, outer hyphens and apostrophes removed) is a naming trigger, after
// which the next word is dropped too.
bool is_naming_trigger(std::string_view lower);

}  // namespace calvadi::research
