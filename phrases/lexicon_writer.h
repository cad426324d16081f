// Writes a lexicon folder whole or not at all.
//
// The four files go into a fresh sibling folder, are synced, and the sibling is swapped in with
// one rename, so a crash at any moment leaves either the old lexicon or the new one.
//
//   write_lexicon(dir, pairs, source_sigs);          // target rows all zero
#pragma once

#include <pellix/pellix.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "phrases/phrase_pair.h"

namespace calvadi::phrases {

// Throws std::invalid_argument when a signature table does not have one row per pair, and
// std::runtime_error when the folder cannot be written. `encoder` is the fingerprint of the
// encoder that made the signatures, recorded in the manifest.
void write_lexicon(const std::filesystem::path& folder, const std::vector<PhrasePair>& pairs,
                   const pellix::SignatureTable& source_signatures,
                   const std::optional<pellix::SignatureTable>& target_signatures,
                   const std::string& encoder);

}  // namespace calvadi::phrases
