// Archives assembled section by section, for the malformed cases of the tests and the fuzz seeds.
#pragma once

#include <string>
#include <vector>

#include "tiles/directory.h"
#include "tiles/gzip.h"
#include "tiles/header.h"

namespace calvadi::tiles::testing {

// The sections of an archive laid out in the usual order (header, root directory, metadata, leaf
// directories, tile data), with the header's offsets and lengths filled in. Directories and
// metadata are gzip-compressed as the header's internal compression says.
struct ArchiveParts {
    Header header;
    std::vector<Entry> root;
    std::vector<std::vector<Entry>> leaves;  // placed one after another in the leaf section
    std::string metadata = "{}";
    std::string tile_data;
};

inline std::string assemble_archive(ArchiveParts parts) {
    const auto pack = [&](const std::string& bytes) {
        return parts.header.internal_compression == Compression::gzip ? gzip_compress(bytes)
                                                                      : bytes;
    };
    std::string leaves;
    for (const auto& leaf : parts.leaves) leaves += pack(serialize_directory(leaf));
    const std::string root = pack(serialize_directory(parts.root));
    const std::string metadata = pack(parts.metadata);
    Header& h = parts.header;
    h.root_offset = HEADER_SIZE;
    h.root_length = root.size();
    h.metadata_offset = h.root_offset + root.size();
    h.metadata_length = metadata.size();
    h.leaf_directory_offset = h.metadata_offset + metadata.size();
    h.leaf_directory_length = leaves.size();
    h.tile_data_offset = h.leaf_directory_offset + leaves.size();
    h.tile_data_length = parts.tile_data.size();
    return serialize_header(h) + root + metadata + leaves + parts.tile_data;
}

}  // namespace calvadi::tiles::testing
