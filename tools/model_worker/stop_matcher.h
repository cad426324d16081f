// Finds stop strings in text that arrives a token at a time.
//
// A stop string may be split over several tokens ("</tool" then "_call>"), so the matcher holds
// back the end of the text that could still be the start of a stop, and releases it only once it
// cannot be. When a stop completes, the text before it is released and the stop itself never is.
//
//   StopMatcher matcher({"</tool_call>", "<|im_end|>"});
//   text += matcher.push(piece);
//   if (matcher.stopped()) break;
//   ...
//   text += matcher.finish();  // generation ended without a stop
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace calvadi::agent {

class StopMatcher {
  public:
    // Empty stop strings are ignored (they would end every completion before its first word), and
    // so are malformed ones: one could match inside a character and cut the reply in two.
    explicit StopMatcher(std::vector<std::string> stops);

    // Appends `text` and returns what is now certain to come before any stop. Once a stop is
    // found, returns the text up to it and ignores everything pushed later.
    std::string push(std::string_view text);
    // Releases the held text when generation ends without a stop.
    std::string finish();
    bool stopped() const { return stopped_; }

  private:
    std::size_t held_length() const;

    std::vector<std::string> stops_;
    std::string held_;
    bool stopped_ = false;
};

}  // namespace calvadi::agent
