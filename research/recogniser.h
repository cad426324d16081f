// The named-entity layer: shapes with validators, telephone numbers, and the name pack's
// dictionaries, every hit scored; what scores at least SCORE_THRESHOLD is removed.
//
//   Recogniser r(NamePack::open(packs / "large"));
//   for (const Entity& e : r.analyse("call Jane at 614-555-0131").entities) ...   // PERSON,
//   PHONE_NUMBER
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "research/entity.h"
#include "research/name_pack.h"

namespace calvadi::research {

struct Analysis {
    // The hits scoring at least SCORE_THRESHOLD, in no particular order. None lies wholly inside
    // a protected medical term, and no dictionary hit touches one (except the word after a
    // naming trigger). A hit that cuts a word covers the whole word.
    std::vector<Entity> entities;
    // The protected medical terms, in order and disjoint ("Parkinson's disease", "COVID-19").
    std::vector<TextSpan> medical_terms;
};

class Recogniser {
  public:
    explicit Recogniser(NamePack pack);

    Analysis analyse(std::string_view text) const;
    const NamePack& pack() const { return pack_; }

  private:
    NamePack pack_;
};

// `text` without `spans` (overlapping and nested spans removed as their union), the kept pieces
// joined by a space, every run of white space collapsed to one space, trimmed. When `carried` is
// given, its spans of `text` (disjoint, in order) come back as their places in the result; those
// that lose a byte are left out.
std::string remove_spans(std::string_view text, std::vector<TextSpan> spans,
                         std::vector<TextSpan>* carried = nullptr);

}  // namespace calvadi::research
