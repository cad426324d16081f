// Glossing an article: known English phrases replaced by their seeded translations, or a
// seeded whole-passage translation in place of the text. Every changed answer carries the
// disclaimer that this is a phrase-bank gloss and not an official translation.
//
//   const PhraseGloss glosser(lexicon);   // once: indexes every pair's phrase
//   GlossResult result = glosser.gloss(article_text, memory_id, doc_path, "ja");
//   send(to_json(result));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "phrases/phrase_lexicon.h"
#include "phrases/phrase_matcher.h"

namespace calvadi::phrases {

inline constexpr const char* GLOSS_DISCLAIMER =
    "Phrase bank gloss \u2014 not an official translation. Authority wording remains English; "
    "confirm critical steps against the original.";

struct AppliedPair {
    std::string phrase_id;
    std::string source_text;
    std::string target_text;
    std::string status;
    std::size_t count = 0;
};

struct GlossResult {
    std::string text;
    std::vector<AppliedPair> applied;
    std::string mode = "none";  // "phrase", "passage" or "none"
    bool available = false;
    std::size_t pair_candidates = 0;
    std::string disclaimer;
    std::string source_text;
};

// The gloss operation over one lexicon, which must outlive it. Making it indexes the phrases of
// every pair once, so each gloss is one scan of the text whatever the number of pairs.
class PhraseGloss {
  public:
    explicit PhraseGloss(const PhraseLexicon& lexicon);

    GlossResult gloss(std::string_view text, std::string_view parent_id = "",
                      std::string_view parent_doc = "", std::string_view target_lang = "ja",
                      bool allow_draft = false) const;

  private:
    const PhraseLexicon& lexicon_;
    PhraseMatcher matcher_;  // phrase i is the pattern of pair i
};

// One gloss without keeping the index, for a single use.
GlossResult gloss(const PhraseLexicon& lexicon, std::string_view text,
                  std::string_view parent_id = "", std::string_view parent_doc = "",
                  std::string_view target_lang = "ja", bool allow_draft = false);

// Replaces the pairs' sources in `text`, longest first, in one scan: a match never starts or
// ends inside an English word, and text one pair put in is never matched again. The pairs are
// used as given (no reviewed-first reduction); `applied` gets one entry per pair used.
std::string replace_phrases(std::string_view text, const std::vector<const PhrasePair*>& pairs,
                            std::vector<AppliedPair>& applied);

json::Json to_json(const GlossResult& result);

}  // namespace calvadi::phrases
