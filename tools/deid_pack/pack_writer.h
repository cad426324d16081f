// Writes one name pack folder: the sorted table, then its manifest (so a pack interrupted while
// being written is never taken as installed).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/deid_pack/pack_sources.h"

namespace calvadi::deid_pack {

struct PackPlan {
    std::string name;         // "large", "medium", "small"
    double name_coverage = 1; // ordered lists keep their most frequent entries up to this share
};

struct PackSummary {
    std::size_t entries = 0;
    std::size_t table_bytes = 0;
};

// `sources` is the folder the lists were read from, for the manifest's file digests.
PackSummary write_pack(const PackPlan& plan, const std::vector<SourceList>& lists,
                       const std::filesystem::path& sources, const std::filesystem::path& folder);

}  // namespace calvadi::deid_pack
