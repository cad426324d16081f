// Personal names, places and groups found in the name pack, scored by their context, and the
// protected medical terms that no name or place may take a word from.
#pragma once

#include <string_view>
#include <vector>

#include "research/entity.h"
#include "research/name_pack.h"

namespace calvadi::research {

// The longest protected medical terms of `text`, in order and disjoint ("Parkinson's disease",
// "COVID-19", "type 2 diabetes").
std::vector<TextSpan> find_medical_terms(std::string_view text, const NamePack& pack);

// PERSON, LOCATION and NRP hits. A name is strong after a naming trigger or a relation word
// ("my daughter emma"), next to another name, or capitalised inside a sentence; a lower-case name
// standing alone is weak, and weaker the rarer it is. Words of `medical_terms` are never hits,
// except the word right after a naming trigger.
std::vector<Entity> find_dictionary_entities(std::string_view text, const NamePack& pack,
                                             const std::vector<TextSpan>& medical_terms);

}  // namespace calvadi::research
