// Small lexicons written to disk for the phrase tests.
#pragma once

#include <pellix/pellix.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "phrases/lexicon_writer.h"
#include "phrases/phrase_pair.h"

namespace calvadi::phrases::testing {

// A pair from JSON with the record rules applied; "reviewed", target language "ja" unless set.
inline PhrasePair pair_of(json::Json record) {
    if (!record.contains("status")) record["status"] = "reviewed";
    return make_pair(record);
}

// One row per pair, each filled with its position's low byte, so misplaced rows show.
inline pellix::SignatureTable rows_for(std::size_t count, std::uint8_t salt = 0) {
    pellix::SignatureTable table(pellix::SIG_BYTES);
    for (std::size_t i = 0; i < count; ++i) {
        table.append_row(
            std::vector<std::uint8_t>(pellix::SIG_BYTES, static_cast<std::uint8_t>(i + salt)));
    }
    return table;
}

inline void write_pairs(const std::filesystem::path& folder, const std::vector<PhrasePair>& pairs) {
    write_lexicon(folder, pairs, rows_for(pairs.size()), std::nullopt, "test-encoder");
}

}  // namespace calvadi::phrases::testing
