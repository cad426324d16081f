// A compiled regular expression over UTF-8 with Unicode classes (`\w`, `\d`, `\b` of every
// script), JIT-compiled once and shared between threads: each search allocates its own match
// state. Invalid UTF-8 in a subject never matches but does not stop a scan.
//
//   static const Regex digits(R"(\b\d+\b)");
//   for (TextSpan s : digits.find_all("room 12, bed 3")) ...   // "12", "3"
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "research/text_span.h"

namespace calvadi::research {

class Regex {
  public:
    enum class Case { Sensitive, Insensitive };

    // Throws std::logic_error on a bad expression: expressions are constants of the program.
    explicit Regex(std::string_view source, Case letter_case = Case::Sensitive);

    // The non-empty, non-overlapping matches from left to right, each with its capture groups
    // (index 0 is the whole match; a group that took no part is an empty span at 0).
    std::vector<std::vector<TextSpan>> find_all_groups(std::string_view text) const;
    // The whole matches alone.
    std::vector<TextSpan> find_all(std::string_view text) const;
    // `text` with every match replaced by `replacement`.
    std::string replace(std::string_view text, std::string_view replacement) const;

  private:
    struct CodeFree {
        void operator()(pcre2_code* code) const { pcre2_code_free(code); }
    };
    std::unique_ptr<pcre2_code, CodeFree> code_;
};

}  // namespace calvadi::research
