#include "tools/model_worker/stop_matcher.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace calvadi::agent {

StopMatcher::StopMatcher(std::vector<std::string> stops) {
    for (std::string& stop : stops) {
        if (!stop.empty() && is_valid_utf8(stop)) stops_.push_back(std::move(stop));
    }
}

std::string StopMatcher::push(std::string_view text) {
    if (stopped_) return {};
    held_.append(text);
    // The earliest stop wins: text after it was never meant to be part of the answer.
    std::size_t first = std::string::npos;
    for (const std::string& stop : stops_) first = std::min(first, held_.find(stop));
    if (first != std::string::npos) {
        stopped_ = true;
        std::string before = held_.substr(0, first);
        held_.clear();
        return before;
    }
    const std::size_t keep = held_length();
    std::string released = held_.substr(0, held_.size() - keep);
    held_.erase(0, held_.size() - keep);
    return released;
}

std::string StopMatcher::finish() {
    if (stopped_) return {};
    return std::exchange(held_, {});
}

// The longest end of the held text that is a proper start of some stop string.
std::size_t StopMatcher::held_length() const {
    std::size_t longest = 0;
    for (const std::string& stop : stops_) {
        const std::size_t most = std::min(held_.size(), stop.size() - 1);
        for (std::size_t length = most; length > longest; --length) {
            if (held_.compare(held_.size() - length, length, stop, 0, length) == 0) {
                longest = length;
                break;
            }
        }
    }
    return longest;
}

}  // namespace calvadi::agent
