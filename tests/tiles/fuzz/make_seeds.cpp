// Writes the starting inputs of the PMTiles fuzz target: small valid archives with runs, shared
// contents and leaf directories, compressed and not, so mutations start from real structure.
//
//   pmtiles_fuzz_seeds <folder>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "../tiles_archive_parts.h"
#include "tiles/pmtiles_writer.h"

namespace fs = std::filesystem;
using namespace calvadi::tiles;

namespace {

void save(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Root -> one leaf -> three tiles, a run among them.
std::string with_leaf(Compression internal) {
    const std::vector<Entry> leaf = {{0, 0, 3, 2}, {5, 3, 2, 1}, {9, 0, 3, 1}};
    std::string packed = serialize_directory(leaf);
    if (internal == Compression::gzip) packed = gzip_compress(packed);
    testing::ArchiveParts parts;
    parts.header.internal_compression = internal;
    parts.root = {{0, 0, static_cast<std::uint32_t>(packed.size()), 0}};
    parts.leaves = {leaf};
    parts.metadata = R"({"name":"seed","attribution":"x"})";
    parts.tile_data = "abcde";
    return testing::assemble_archive(parts);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: pmtiles_fuzz_seeds <folder>\n";
        return 2;
    }
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    {
        PmtilesWriter writer(folder / "written.pmtiles");
        for (std::uint64_t id = 0; id < 12; ++id) {
            writer.add_tile(id, id % 3 == 0 ? "sea" : "land " + std::to_string(id / 4));
        }
        Header header;
        header.max_zoom = 2;
        writer.finalize(header, {{"name", "seed"}});
    }
    save(folder / "leaf_gzip.pmtiles", with_leaf(Compression::gzip));
    save(folder / "leaf_plain.pmtiles", with_leaf(Compression::none));
    return 0;
}
