/*
 * Regex wraps PCRE2. The constructor compiles for UTF-8 with Unicode classes, tries JIT, and
 * throws on a bad pattern. find_all_groups repeats pcre2_match from the end of each match,
 * stepping past empty matches. find_all and replace build on it, and words_of uses one shared word
 * pattern.
 */
#include "research/regex.h"

#include <stdexcept>

namespace calvadi::research {

Regex::Regex(std::string_view source, Case letter_case) {
    // MATCH_INVALID_UTF lets a subject with bad UTF-8 be scanned rather than rejected. UCP gives
    // \w, \d and \b their Unicode meaning.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (letter_case == Case::Insensitive) options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The length is passed explicitly, so `source` need not be NUL-terminated.
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options,
                              &error, &offset, nullptr));
    if (!code_) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::logic_error("bad expression " + std::string(source) + ": " +
                               reinterpret_cast<const char*>(message));
    }
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);  // the interpreter is the fallback
}

std::vector<std::vector<TextSpan>> Regex::find_all_groups(std::string_view text) const {
    struct DataFree {
        void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
    };
    // Match data sized from the pattern holds a pair for every capture group.
    std::unique_ptr<pcre2_match_data, DataFree> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::vector<std::vector<TextSpan>> found;
    std::size_t start = 0;
    // start may equal text.size(), so a match at the very end is still tried. A result of zero or
    // below, meaning no match or an error, ends the scan.
    while (start <= text.size()) {
        const int rc =
            pcre2_match(code_.get(), subject, text.size(), start, 0, data.get(), nullptr);
        if (rc <= 0) break;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        // Empty matches are never recorded.
        if (ovector[1] == ovector[0]) {  // an empty match: step one byte on and look again
            start = ovector[0] + 1;
            // Continuation bytes are skipped so the next start is a character boundary. In "aé"
            // (a, C3, A9), an empty match at 1 moves the start to 2, a continuation byte, and then
            // to 3.
            while (start < text.size() &&
                   (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
                ++start;
            }
            continue;
        }
        std::vector<TextSpan> groups;
        // rc is one more than the highest group that was set, so trailing unset groups are absent
        // and `groups` can be shorter than the pattern's group count.
        for (int g = 0; g < rc; ++g) {
            const PCRE2_SIZE b = ovector[2 * g], e = ovector[2 * g + 1];
            groups.push_back(b == PCRE2_UNSET ? TextSpan{} : TextSpan{b, e});
        }
        // The next search starts at the match's end, so matches never overlap.
        start = ovector[1];
        found.push_back(std::move(groups));
    }
    return found;
}

std::vector<TextSpan> Regex::find_all(std::string_view text) const {
    std::vector<TextSpan> spans;
    // groups[0] always exists, because rc is at least 1 for every recorded match.
    for (const auto& groups : find_all_groups(text)) spans.push_back(groups[0]);
    return spans;
}

std::string Regex::replace(std::string_view text, std::string_view replacement) const {
    std::string out;
    std::size_t cursor = 0;
    for (const TextSpan& s : find_all(text)) {
        // The replacement is inserted literally; it has no group references.
        out.append(text.substr(cursor, s.begin - cursor)).append(replacement);
        cursor = s.end;
    }
    out.append(text.substr(cursor));
    return out;
}

std::vector<TextSpan> words_of(std::string_view text) {
    // A word is a run of \w characters, optionally joined by an apostrophe, a curly apostrophe or
    // a hyphen, so "Parkinson's" and "614-555-0131" are each one word. The static is compiled
    // once, on first call.
    static const Regex word(R"(\w+(?:['’-]\w+)*)");
    return word.find_all(text);
}

}  // namespace calvadi::research
