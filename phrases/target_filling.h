// Filling in targets from a source-to-target map, and the built-in reviewed Japanese seed.
//
//   std::size_t filled = fill_targets(pairs, japanese_seed(), /*mark_reviewed=*/true);
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "phrases/phrase_pair.h"

namespace calvadi::phrases {

// Keys are source texts or source hashes, in any case and spacing.
using TargetMap = std::map<std::string, std::string>;

// For each pair without a target: its source, then the source without one trailing mark, then
// its hash are looked up; the first non-empty value becomes the target. Answers the number
// filled.
std::size_t fill_targets(std::vector<PhrasePair>& pairs, const TargetMap& targets,
                         bool mark_reviewed = false);

// The reviewed English-to-Japanese table of common emergency phrasing.
const TargetMap& japanese_seed();

}  // namespace calvadi::phrases
