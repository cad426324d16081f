// The relevance gate that keeps weak guidance matches out of treatment answers: a passage
// counts only when its signature distance to the question is small enough.
//
// The limit is calibrated per encoder, because distances from different encoders are not
// comparable: it is the 88th percentile of the distance at which the right guide lands over the
// retrieval benchmark questions, so about 88% of genuine matches pass.
//
//   auto relevant = filter_relevant(pool, guidance_max_hamming(index.encoder().backend()));
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace calvadi::agent {

// Calibrated for the ONNX sentence model (out of 512 bits; confidence about 0.53).
inline constexpr std::int64_t GUIDANCE_MAX_HAMMING = 121;

// The limit that belongs to an encoder backend ("onnx" or "lexical").
std::int64_t guidance_max_hamming(std::string_view backend);

// A record with no "hamming" counts as relevant; one whose "hamming" is not a number does not.
bool is_relevant(const json::Json& record, std::int64_t max_distance = GUIDANCE_MAX_HAMMING);

// The relevant records, in their order.
std::vector<json::Json> filter_relevant(const std::vector<json::Json>& records,
                                        std::int64_t max_distance = GUIDANCE_MAX_HAMMING);

}  // namespace calvadi::agent
