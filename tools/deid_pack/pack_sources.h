// The word lists behind the name packs, read from data/sources into one list of entries each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "research/name_pack.h"

namespace calvadi::deid_pack {

using research::NameCategory;

struct SourceEntry {
    std::string phrase;  // as written in the source; folded by the writer
    double share = 0;    // part of the population (names only), 0 in unordered lists
};

// One list of one category. Ordered lists (names) run from the most frequent entry down.
struct SourceList {
    NameCategory category = NameCategory::Place;
    bool ordered = false;
    float score = 1.0F;  // the score of every entry of an unordered list
    std::vector<SourceEntry> entries;
    std::vector<std::filesystem::path> files;  // relative to the sources folder
};

// Every list, read from `sources` (the repository's data/sources); throws std::runtime_error
// naming the file that is missing or malformed.
std::vector<SourceList> read_sources(const std::filesystem::path& sources);

}  // namespace calvadi::deid_pack
