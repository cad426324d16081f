// The built-in lexical encoder: a deterministic text embedding that needs no model files.
//
// A text becomes weighted features (words, light stems, character trigrams of each word, and the
// emergency-domain concepts of its phrases); every feature adds a pseudo-random +/-1 direction
// drawn from its hash, so the sign bits of the sum are a SimHash of the feature set: texts that
// share weighted features get close signatures, unrelated texts land near 256 bits apart. In a
// document, the opening words (title, heading, name) weigh fully and a long body less per word.
// A few dimensions say whether a text belongs to the emergency domain at all: every document does,
// a question does when it names an emergency concept, so a question about something else lands
// farther from every document and the relevance gate refuses it.
//
//   LexicalEncoder encoder;
//   std::vector<float> v = encoder.encode("search_query: my kid swallowed bleach");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/concept_table.h"

namespace calvadi::encoder {

inline constexpr int LEXICAL_ENCODER_VERSION = 4;
inline constexpr std::size_t LEXICAL_DIM = 512;
// The emergency domain: every document of the corpus, and every question that names an emergency
// concept, carries one fixed sign pattern in the last LEXICAL_DOMAIN_DIMS dimensions; a question
// that names none carries its inverse. Such a question lands that many bits farther from every
// document, so the relevance gate refuses what the library does not cover ("how to file taxes"),
// while the order of documents for any one question stays as the other dimensions give it.
inline constexpr std::size_t LEXICAL_DOMAIN_DIMS = 48;
// Treatment passages farther than this from the question are refused: the 88th percentile of the
// distance at which the answering guide lands over the retrieval benchmark (answer_p88).
inline constexpr std::int64_t LEXICAL_GUIDANCE_MAX_HAMMING = 210;
// Routing confidences of the nearest-tool search over the tool cards: the semantic pick may
// overrule a single weak keyword hit at LEXICAL_SEMANTIC_OVERRIDE or more, and may classify a
// request with no keyword hit at LEXICAL_SEMANTIC_MIN or more. Each is the value that routes the
// most requests of the labelled routing set (tests/fixtures/agent/routing.jsonl) to their right
// scaffold, ties going to the higher value; they are multiples of 1/256, as confidences are. This
// encoder's confidences run lower than the sentence model's, so its values do too.
inline constexpr double LEXICAL_SEMANTIC_OVERRIDE = 0.21875;  // 56/256
inline constexpr double LEXICAL_SEMANTIC_MIN = 0.08203125;    // 21/256
// A question is read up to this many bytes (a real one is a few hundred); the rest is ignored, so
// the time to encode a question has a fixed bound whatever a client sends.
inline constexpr std::size_t LEXICAL_MAX_QUESTION_BYTES = 4096;

class LexicalEncoder {
  public:
    LexicalEncoder();

    // 512 floats with L2 norm 1, or all zeros for a text with no features. A leading
    // "search_query: " or "search_document: " is read as the text's role, not as words.
    std::vector<float> encode(std::string_view text) const;

    // Names this encoder and its concept table: signatures from another table do not match.
    std::string fingerprint() const;

  private:
    const ConceptTable& concepts_;
};

}  // namespace calvadi::encoder
