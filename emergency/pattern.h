// A compiled regular expression with Unicode word classes: letters, digits and "_" of every
// script are word characters, so `\b` holds between "é" and a space but not inside "éstep".
// Compile once (a function-local static) and share it between threads: every search allocates
// its own match state.
//
//   static const Pattern cue(R"(\bsteps?\b)", Pattern::Case::Insensitive);
//   cue.matches("Step one, then steps");   // {"Step", "steps"}
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace calvadi::emergency {

class Pattern {
  public:
    enum class Case { Sensitive, Insensitive };

    // Throws std::logic_error when `source` is not a valid expression: patterns are constants of
    // the program, so a bad one is a programming error.
    Pattern(std::string_view source, Case letter_case);

    // Whether the expression matches anywhere in `text`.
    bool found_in(std::string_view text) const;

    // The non-empty, non-overlapping matches, scanning from left to right; at each position the
    // first alternative that matches wins. Invalid UTF-8 in `text` never matches but does not
    // stop the scan.
    std::vector<std::string_view> matches(std::string_view text) const;

    // `text` with each of those matches replaced by `replacement`.
    std::string replace(std::string_view text, std::string_view replacement) const;

  private:
    // Whether the expression matches in `text` from byte `at`; the whole match is left in `data`.
    bool match_from(std::string_view text, std::size_t at, pcre2_match_data* data) const;

    struct CodeFree {
        void operator()(pcre2_code* code) const { pcre2_code_free(code); }
    };
    std::unique_ptr<pcre2_code, CodeFree> code_;
    bool jit_ = false;  // compiled to machine code, so the JIT's direct entry may be used
};

}  // namespace calvadi::emergency
