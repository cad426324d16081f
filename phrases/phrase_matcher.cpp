/*
 * Builds a case-folding Aho-Corasick automaton once, in the constructor, and then scans text with
 * it without changing it. The phrases go into a trie whose edges are bytes. A breadth-first pass
 * then gives each node a failure link, which is the longest proper suffix that is also a trie
 * path, and an output link, which is the nearest node down that chain that ends a phrase. scan
 * feeds one byte at a time through step, which follows failure links. It reports every phrase
 * ending at that position by walking the output chain.
 */
#include "phrases/phrase_matcher.h"

#include <algorithm>
#include <deque>

namespace calvadi::phrases {
namespace {

// Only ASCII A to Z are folded. Bytes of multi-byte UTF-8 pass unchanged, so non-ASCII text
// matches only exactly, and folding never changes a phrase's byte length.
std::uint8_t fold(char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    return (byte >= 'A' && byte <= 'Z') ? static_cast<std::uint8_t>(byte + ('a' - 'A')) : byte;
}

}  // namespace

PhraseMatcher::PhraseMatcher(const std::vector<std::string>& phrases) : nodes_(1) {
    for (std::size_t p = 0; p < phrases.size(); ++p) {
        // Pushed before the empty check so lengths_ stays indexed by each phrase's position in the
        // list, empty phrases included.
        lengths_.push_back(phrases[p].size());
        if (phrases[p].empty()) continue;
        std::int32_t node = 0;
        for (const char c : phrases[p]) {
            const std::uint8_t byte = fold(c);
            std::int32_t next = child(node, byte);
            if (next < 0) {
                next = static_cast<std::int32_t>(nodes_.size());
                auto& edges = nodes_[node].edges;
                // Inserting at the lower bound keeps edges sorted by byte, which the binary search
                // in child relies on.
                edges.insert(std::lower_bound(edges.begin(), edges.end(),
                                              std::make_pair(byte, std::int32_t{0})),
                             {byte, next});
                nodes_.emplace_back();
            }
            node = next;
        }
        // Duplicate phrases end at the same node and both indices are listed, so scan reports each
        // of them.
        nodes_[node].ends.push_back(static_cast<std::int32_t>(p));
    }

    for (std::size_t byte = 0; byte < root_next_.size(); ++byte) {
        // A byte with no edge from the root maps back to the root, because child's -1 is clamped
        // to 0.
        root_next_[byte] = std::max(child(0, static_cast<std::uint8_t>(byte)), 0);
    }
    // Breadth first, so every node's failure target is finished before the node itself.
    std::deque<std::int32_t> queue;
    for (const auto& [byte, next] : nodes_[0].edges) queue.push_back(next);
    while (!queue.empty()) {
        const std::int32_t node = queue.front();
        queue.pop_front();
        for (const auto& [byte, next] : nodes_[node].edges) {
            const std::int32_t target = step(nodes_[node].fail, byte);
            nodes_[next].fail = target;
            // Points straight at the nearest phrase-ending node, skipping failure nodes that end
            // nothing. With "he" and "she", node "she" fails to "he" and takes it as its output.
            nodes_[next].output = nodes_[target].ends.empty() ? nodes_[target].output : target;
            queue.push_back(next);
        }
    }
}

std::int32_t PhraseMatcher::child(std::int32_t node, std::uint8_t byte) const {
    const auto& edges = nodes_[node].edges;
    const auto found =
        std::lower_bound(edges.begin(), edges.end(), std::make_pair(byte, std::int32_t{0}));
    return (found != edges.end() && found->first == byte) ? found->second : -1;
}

std::int32_t PhraseMatcher::step(std::int32_t node, std::uint8_t byte) const {
    while (node != 0) {
        const std::int32_t next = child(node, byte);
        if (next >= 0) return next;
        node = nodes_[node].fail;
    }
    return root_next_[byte];
}

void PhraseMatcher::scan(
    std::string_view text,
    const std::function<void(std::size_t, std::size_t, std::size_t)>& found) const {
    std::int32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        node = step(node, fold(text[i]));
        // Starts at the node itself when it ends a phrase. With "he" and "she", the text "she"
        // reports "she" as [0,3) and then "he" as [1,3).
        for (std::int32_t hit = nodes_[node].ends.empty() ? nodes_[node].output : node; hit >= 0;
             hit = nodes_[hit].output) {
            for (const std::int32_t phrase : nodes_[hit].ends) {
                const std::size_t length = lengths_[static_cast<std::size_t>(phrase)];
                found(static_cast<std::size_t>(phrase), i + 1 - length, i + 1);
            }
        }
    }
}

}  // namespace calvadi::phrases
