// Personal names, places and groups found in the name pack, scored by their context, and the
// protected medical terms that no name or place may take a word from.
#pragma once

#include <string_view>
#include <vector>

#include "research/entity.h"
#include "research/name_pack.h"

namespace calvadi::research {

struct DictionaryHits {
    std::vector<TextSpan> medical_terms;  // the longest protected terms, in order and disjoint
    std::vector<Entity> entities;
};

// PERSON, LOCATION and NRP hits, and the medical terms, from one pass over the pack. A name is
// strong after a naming trigger or a relation word ("my daughter emma"), next to another name,
// or capitalised inside a sentence; a lower-case name standing alone is weak, and weaker the
// rarer it is. Words of a medical term or of an eponym ("Parkinson's") are never hits, except
// the word after a naming trigger, a capitalised word after a name, or a one-word place after
// "in" or "from".
DictionaryHits find_dictionary_hits(std::string_view text, const NamePack& pack);

}  // namespace calvadi::research
