// Aho-Corasick search for many literal phrases at once, ignoring ASCII case: one pass over the
// text finds every occurrence of every phrase, however many phrases there are.
//
//   PhraseMatcher matcher({"stay calm", "call 911"});
//   matcher.scan(text, [](std::size_t phrase, std::size_t begin, std::size_t end) { ... });
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace calvadi::phrases {

class PhraseMatcher {
  public:
    explicit PhraseMatcher(const std::vector<std::string>& phrases);

    // Calls `found` with the phrase's position in the constructor's list and the byte range of
    // each occurrence, in order of the occurrence's end. Empty phrases never match.
    void scan(std::string_view text,
              const std::function<void(std::size_t, std::size_t, std::size_t)>& found) const;

  private:
    struct Node {
        std::vector<std::pair<std::uint8_t, std::int32_t>> edges;  // sorted by byte
        std::int32_t fail = 0;
        std::int32_t output = -1;        // next node on the failure chain that ends a phrase
        std::vector<std::int32_t> ends;  // phrases ending exactly here
    };

    std::int32_t child(std::int32_t node, std::uint8_t byte) const;
    std::int32_t step(std::int32_t node, std::uint8_t byte) const;

    std::vector<Node> nodes_;
    // Most steps of a scan leave from the root: its moves are one table look-up.
    std::array<std::int32_t, 256> root_next_{};
    std::vector<std::size_t> lengths_;
};

}  // namespace calvadi::phrases
