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
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
}

bool Pattern::found_in(std::string_view text) const {
    const MatchData data(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    return pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       data.get(), nullptr) > 0;
}

std::vector<std::string_view> Pattern::matches(std::string_view text) const {
    const MatchData data(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at <= text.size()) {
        if (pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0,
                        data.get(), nullptr) <= 0) {
            break;
        }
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
