// libFuzzer target for the scrub and the keyword reducer, with the real recogniser and the large
// name pack. Whatever the bytes, the query must be valid UTF-8 of at most eight words, each found
// in the input after the one before it: the scrub only ever removes text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "research/deid.h"
#include "research/regex.h"

namespace {

calvadi::research::Deidentifier& deidentifier() {
    static calvadi::research::Deidentifier deid(
        {.ner_enabled = true,
         .packs_dir = std::filesystem::path(CALVADI_SOURCE_DIR) / "data" / "deid"});
    return deid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto& deid = deidentifier();
    if (!deid.available()) std::abort();  // the pack must load: a fuzz run without it tests nothing

    const std::string scrubbed = deid.scrub(text);
    if (scrubbed.size() > text.size()) std::abort();

    const std::string query = deid._sanitize_query(text);
    if (!calvadi::is_valid_utf8(query)) std::abort();
    static const calvadi::research::Regex word(R"(\S+)");
    std::size_t words = 0, at = 0;
    for (const calvadi::research::TextSpan& w : word.find_all(query)) {
        ++words;
        const std::size_t found = text.find(query.substr(w.begin, w.end - w.begin), at);
        if (found == std::string_view::npos) std::abort();  // a word the input never had
        at = found + (w.end - w.begin);
    }
    if (words > 8) std::abort();
    return 0;
}
