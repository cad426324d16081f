// calvadi-deid-pack: builds the recogniser's dictionary packs from the repository's word lists.
//
//   calvadi-deid-pack --sources data/sources --out data/deid
//
// Writes <out>/large (every entry), <out>/medium and <out>/small (first names and surnames cut
// to those covering 99% and 95% of the population the lists describe; other lists whole).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>

#include "tools/deid_pack/pack_writer.h"

namespace fs = std::filesystem;
using namespace calvadi::deid_pack;

int main(int argc, char** argv) {
    fs::path sources;
    fs::path out;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--sources") sources = argv[i + 1];
        else if (flag == "--out") out = argv[i + 1];
    }
    if (sources.empty() || out.empty()) {
        std::fprintf(stderr, "usage: calvadi-deid-pack --sources DIR --out DIR\n");
        return 2;
    }
    try {
        const std::vector<SourceList> lists = read_sources(sources);
        for (const PackPlan& plan : {PackPlan{"large", 1.0}, PackPlan{"medium", 0.99},
                                     PackPlan{"small", 0.95}}) {
            const PackSummary s = write_pack(plan, lists, sources, out / plan.name);
            std::printf("%s: %zu entries, %zu bytes\n", plan.name.c_str(), s.entries, s.table_bytes);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "calvadi-deid-pack: %s\n", e.what());
        return 1;
    }
    return 0;
}
