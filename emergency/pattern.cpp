#include "emergency/pattern.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace calvadi::emergency {
namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

// Only the whole match is read, so one offset pair is room enough whatever groups a pattern has
// (PCRE2 then reports a match as 0, "ovector too small", with the whole match filled in). Made
// once per thread rather than once per search: the life-safety triage runs dozens of searches
// for every question.
pcre2_match_data* thread_match_data() {
    thread_local const MatchData data(pcre2_match_data_create(1, nullptr));
    return data.get();
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

}  // namespace

Pattern::Pattern(std::string_view source, Case letter_case) {
    // Text from users may hold broken UTF-8; it must not turn a search into an error.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (letter_case == Case::Insensitive) options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options,
                              &error, &offset, nullptr));
    if (!code_) {
        std::array<PCRE2_UCHAR, 256> message{};
        pcre2_get_error_message(error, message.data(), message.size());
        throw std::logic_error("bad pattern at " + std::to_string(offset) + ": " +
                               reinterpret_cast<const char*>(message.data()));
    }
    // Matching falls back to the interpreter when JIT is unavailable.
    jit_ = pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE) == 0;
}

bool Pattern::match_from(std::string_view text, std::size_t at, pcre2_match_data* data) const {
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const int result =
        jit_ ? pcre2_jit_match(code_.get(), subject, text.size(), at, 0, data, nullptr)
             : pcre2_match(code_.get(), subject, text.size(), at, 0, data, nullptr);
    return result >= 0;
}

bool Pattern::found_in(std::string_view text) const {
    return match_from(text, 0, thread_match_data());
}

std::vector<std::string_view> Pattern::matches(std::string_view text) const {
    pcre2_match_data* data = thread_match_data();
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at <= text.size()) {
        if (!match_from(text, at, data)) break;
        const std::size_t begin = ovector[0];
        const std::size_t end = ovector[1];
        if (end > begin) {
            found.push_back(text.substr(begin, end - begin));
            at = end;
            continue;
        }
        // An empty match would be found again at the same place: step over one character.
        at = end + 1;
        while (at < text.size() && is_continuation_byte(text[at])) ++at;
    }
    return found;
}

std::string Pattern::replace(std::string_view text, std::string_view replacement) const {
    std::string out;
    const char* kept = text.data();
    for (const std::string_view match : matches(text)) {
        out.append(kept, match.data());
        out.append(replacement);
        kept = match.data() + match.size();
    }
    out.append(kept, text.data() + text.size());
    return out;
}

}  // namespace calvadi::emergency
