// The synthetic corpora the benchmarks run on: built by calvadi-synth-corpus into the build
// folder when missing or embedded by another encoder than the current one. The default has
// 220,940 records; CALVADI_BENCH_RECORDS lists other sizes to run side by side, such as
// CALVADI_BENCH_RECORDS=220940,1000000.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "emergency/corpus_builder.h"
#include "encoder/text_encoder.h"

namespace calvadi::bench {

inline constexpr std::size_t SYNTHETIC_RECORDS = 220940;

// The corpus folder ("memory"; its facility container "odbl" beside it) of about `records`
// records. Exits when the tool fails.
inline std::filesystem::path synthetic_corpus(std::size_t records = SYNTHETIC_RECORDS) {
    std::filesystem::path dir = SYNTHETIC_CORPUS_DIR;
    if (records != SYNTHETIC_RECORDS) dir += "_" + std::to_string(records);
    const encoder::TextEncoder encoder(std::nullopt);
    if (emergency::stored_fingerprint(dir / "memory") != encoder.fingerprint()) {
        std::fprintf(stderr, "building the synthetic corpus in %s\n", dir.c_str());
        const std::string command = std::string(SYNTHETIC_CORPUS_TOOL) + " --out " +
                                    dir.string() + " --records " + std::to_string(records) +
                                    " >/dev/null";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "could not build the synthetic corpus\n");
            std::exit(1);
        }
    }
    return dir / "memory";
}

// The record counts named by CALVADI_BENCH_RECORDS, or the default alone.
inline std::vector<std::size_t> synthetic_sizes() {
    std::vector<std::size_t> sizes;
    if (const char* listed = std::getenv("CALVADI_BENCH_RECORDS")) {
        std::istringstream in(listed);
        for (std::string item; std::getline(in, item, ',');) {
            if (!item.empty()) sizes.push_back(std::stoul(item));
        }
    }
    if (sizes.empty()) sizes.push_back(SYNTHETIC_RECORDS);
    return sizes;
}

}  // namespace calvadi::bench
