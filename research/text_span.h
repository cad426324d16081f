// A byte range of a text, and the words of a text with their ranges.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace calvadi::research {

struct TextSpan {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last byte
    bool operator==(const TextSpan&) const = default;
};

// The words of `text`: runs of letters, digits and "_" of any script, joined by a single inner
// apostrophe or hyphen ("Parkinson's", "COVID-19"). Invalid UTF-8 never forms a word.
std::vector<TextSpan> words_of(std::string_view text);

}  // namespace calvadi::research
