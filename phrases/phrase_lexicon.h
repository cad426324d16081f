// The phrase lexicon: seeded parallel phrases and their signatures, loaded from one folder.
//
// The folder holds phrase_pairs.jsonl (one record per line), phrase_index_src.bin and
// phrase_index_tgt.bin (64-byte signature rows aligned with the lines) and manifest.json. A
// folder that cannot be trusted whole (misaligned rows, a broken or oversized file) leaves the
// store empty with a warning: pairs are never served with signatures of other phrases.
//
//   PhraseLexicon lexicon = PhraseLexicon::create(config);
//   for (std::size_t i : lexicon.pairs_for(memory_id, doc_path)) use(lexicon.pairs()[i]);
#pragma once

#include <pellix/pellix.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "phrases/phrase_pair.h"

namespace calvadi::phrases {

inline constexpr const char* PAIRS_FILE = "phrase_pairs.jsonl";
inline constexpr const char* SRC_INDEX_FILE = "phrase_index_src.bin";
inline constexpr const char* TGT_INDEX_FILE = "phrase_index_tgt.bin";
inline constexpr const char* MANIFEST_FILE = "manifest.json";

// Past these the pairs file is refused rather than read: a lexicon is a few thousand lines.
inline constexpr std::uintmax_t MAX_PAIRS_FILE_BYTES = 64ull << 20;
inline constexpr std::size_t MAX_PAIR_LINES = 200000;

class PhraseLexicon {
  public:
    PhraseLexicon() = default;

    // Loads `folder` when given, else the first of the search folders that holds a lexicon.
    static PhraseLexicon create(const config::Config& config,
                                const std::optional<std::filesystem::path>& folder = std::nullopt);
    // Loads one folder; an unusable one gives an empty store and a logged warning.
    static PhraseLexicon load(const std::filesystem::path& folder);

    bool available() const { return !pairs_.empty(); }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const std::vector<PhrasePair>& pairs() const { return pairs_; }
    const pellix::SignatureTable& source_signatures() const { return source_signatures_; }
    const pellix::SignatureTable& target_signatures() const { return target_signatures_; }

    // Positions under the parent id, then those under the document not already listed.
    std::vector<std::size_t> indices_for(std::string_view parent_id,
                                         std::string_view parent_doc) const;
    // Positions of the usable pairs for one language: non-blank target, reviewed unless drafts
    // are allowed. With no pair linked to the parent and the fallback on, every pair is a
    // candidate.
    std::vector<std::size_t> pairs_for(std::string_view parent_id, std::string_view parent_doc,
                                       std::string_view target_lang = "ja",
                                       bool allow_draft = false, bool global_fallback = true) const;
    // Position of the last pair whose source has this hash.
    std::optional<std::size_t> by_hash(const std::string& hash) const;

  private:
    std::optional<std::filesystem::path> directory_;
    std::vector<PhrasePair> pairs_;
    pellix::SignatureTable source_signatures_;
    pellix::SignatureTable target_signatures_;
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_parent_;
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_document_;
    std::map<std::string, std::size_t, std::less<>> by_hash_;
};

// The lexicon folders in search order: CALVADI_PHRASE_DIR, the user data copy, the installed one.
std::vector<std::filesystem::path> lexicon_search_folders(const config::Config& config);

}  // namespace calvadi::phrases
