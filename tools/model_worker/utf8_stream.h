// Turns the byte pieces a model emits, one token at a time, into valid UTF-8 text.
//
// A character may arrive split over two or more byte tokens, and a model with byte fallback may
// emit bytes that never form a character. The stream holds an incomplete character until its
// last byte arrives and replaces every ill-formed sequence with U+FFFD, so what it releases is
// always valid UTF-8 however the pieces fall.
//
//   Utf8Stream utf8;
//   text += utf8.push(piece);  // per token
//   text += utf8.finish();     // at the end
#pragma once

#include <string>
#include <string_view>

namespace calvadi::agent {

class Utf8Stream {
  public:
    // The text that is complete after `bytes`; a trailing incomplete character is held back.
    std::string push(std::string_view bytes);
    // Ends the stream: a held incomplete character becomes U+FFFD.
    std::string finish();

  private:
    std::string convert(std::string_view bytes, bool final);

    std::string pending_;
};

}  // namespace calvadi::agent
