// The second stage of a guidance search. Signatures find the candidate passages fast but see a
// question only as a blur of hashed features, where a word every passage uses counts as much as
// the one word that names the emergency. The candidates are re-ordered by a BM25 score over the
// terms the question shares with each passage (stems and concept groups, as the lexical encoder
// reads them): rare terms count more than common ones, and terms of the passage's document
// title and heading more than those of its body. The signature distance breaks near-ties.
//
//   const GuidanceTerms& terms = caches->guidance_terms(records);   // once per record count
//   terms.rerank("what to do for a nosebleed", candidates);       // best first, in place
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "emergency/record_store.h"

namespace calvadi::emergency {

// How many candidates, in signature order, a guidance search re-ranks (at least the k asked for).
// Over half the guide library today, so a passage that shares the question's rare words is found
// even when its signature lands far.
inline constexpr std::size_t GUIDANCE_RERANK_POOL = 256;

struct RerankCandidate {
    std::uint32_t row;
    std::int32_t hamming;
};

class GuidanceTerms {
  public:
    // The term counts of every guidance record of `records`.
    static GuidanceTerms build(const RecordStore& records);

    // Orders `candidates` best first; rows that are not guidance passages score by distance only.
    void rerank(std::string_view question, std::vector<RerankCandidate>& candidates) const;

  private:
    struct Passage {
        std::vector<std::pair<std::uint32_t, float>> terms;  // term id, weighted count; by id
        float length = 0;                                    // weighted number of terms
    };
    double score(const std::vector<std::uint32_t>& question, const Passage& passage) const;

    std::unordered_map<std::string, std::uint32_t> term_ids_;
    std::vector<double> idf_;            // by term id
    std::vector<std::int32_t> passage_;  // by row: index into passages_, or -1
    std::vector<Passage> passages_;
    double average_length_ = 1;
};

}  // namespace calvadi::emergency
