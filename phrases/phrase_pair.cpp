/*
 * Turns loosely typed JSON records into phrase pairs that obey one set of rules, and writes them
 * back as JSON. make_pair copies each string or list member it finds, then hands the pair to
 * apply_record_rules. apply_record_rules normalises the texts, lower-cases the languages, limits
 * status and scope to known values and recomputes the source hash. normalise_text and source_hash
 * are also used by the target-filling code, so keys and hashes computed there agree with the ones
 * computed here.
 */
#include "phrases/phrase_pair.h"

#include <cstdint>
#include <initializer_list>

#include "base/digest.h"
#include "base/text.h"
#include "base/utf8.h"

namespace calvadi::phrases {
namespace {

using json::Json;

// Sixteen hex digits keep 64 bits of the digest.
constexpr std::size_t HASH_DIGITS = 16;

// Unicode white space, so an ideographic space inside a Japanese target is folded as well.
bool is_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || (c >= 0x1C && c <= 0x1F);
}

// A member that is absent or not a string yields the fallback; no conversion is tried.
std::string text_member(const Json& record, const char* key, const std::string& fallback) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return fallback;
    return found->get<std::string>();
}

std::vector<std::string> text_list(const Json& record, const char* key) {
    std::vector<std::string> items;
    const auto found = record.find(key);
    if (found == record.end() || !found->is_array()) return items;
    for (const Json& item : *found) {
        // A non-text entry is kept as its JSON text rather than dropped, so the list keeps its
        // length.
        items.push_back(item.is_string() ? item.get<std::string>() : json::write_utf8(item));
    }
    return items;
}

// Matching is exact and case-sensitive, so a status of "Reviewed" falls back to "draft". Scope is
// trimmed and lower-cased before it arrives here; status is not.
std::string one_of(std::string value, std::initializer_list<const char*> allowed,
                   const char* fallback) {
    for (const char* known : allowed) {
        if (value == known) return value;
    }
    return fallback;
}

// A value of " EN " becomes "en"; a blank value takes the fallback.
std::string language(const std::string& raw, const char* fallback) {
    const std::string value = to_lower(trim(raw));
    return value.empty() ? fallback : value;
}

}  // namespace

std::string normalise_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Set only after something has been written, so leading space is dropped. It is emitted only
    // before the next non-space character, so trailing space never appears. For example, "  Stay
    // \t calm " becomes "Stay calm".
    bool pending_space = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t c = 0;
        std::size_t length = decode_utf8(text, i, c);
        // An invalid byte stands as a non-space character, so it ends any pending run of space and
        // is copied through unchanged.
        if (length == 0) {  // a stray byte is kept as it is, never taken for a space
            length = 1;
            c = 0xFFFD;
        }
        if (is_space(c)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string source_hash(std::string_view source_text) {
    return sha256_hex(to_lower(normalise_text(source_text))).substr(0, HASH_DIGITS);
}

PhrasePair make_pair(const Json& record) {
    PhrasePair pair;
    if (record.is_object()) {
        pair.phrase_id = text_member(record, "phrase_id", "");
        pair.source_lang = text_member(record, "source_lang", "");
        pair.target_lang = text_member(record, "target_lang", "");
        pair.source_text = text_member(record, "source_text", "");
        pair.target_text = text_member(record, "target_text", "");
        pair.parent_ids = text_list(record, "parent_ids");
        pair.parent_docs = text_list(record, "parent_docs");
        pair.status = text_member(record, "status", "");
        pair.kind = text_member(record, "kind", "");
        pair.scope = text_member(record, "scope", "");
    }
    apply_record_rules(pair);
    return pair;
}

void apply_record_rules(PhrasePair& pair) {
    pair.source_lang = language(pair.source_lang, "en");
    pair.target_lang = language(pair.target_lang, "ja");
    pair.source_text = normalise_text(pair.source_text);
    pair.target_text = normalise_text(pair.target_text);
    // Always recomputed, so a hash field in the input never survives; make_pair does not even read
    // one.
    pair.source_hash = sha256_hex(to_lower(pair.source_text)).substr(0, HASH_DIGITS);
    pair.status = one_of(std::move(pair.status), {"draft", "reviewed"}, "draft");
    // Only an empty kind is replaced; any other value is kept exactly as given, untrimmed.
    if (pair.kind.empty()) pair.kind = "guidance";
    pair.scope = one_of(to_lower(trim(pair.scope)), {"phrase", "sentence", "passage"}, "phrase");
}

Json to_json(const PhrasePair& pair) {
    // The schema number comes from PAIR_SCHEMA, not from the pair, so every written record carries
    // the current one.
    return Json{
        {"schema", PAIR_SCHEMA},
        {"phrase_id", pair.phrase_id},
        {"source_lang", pair.source_lang},
        {"target_lang", pair.target_lang},
        {"source_text", pair.source_text},
        {"target_text", pair.target_text},
        {"source_hash", pair.source_hash},
        {"parent_ids", pair.parent_ids},
        {"parent_docs", pair.parent_docs},
        {"status", pair.status},
        {"kind", pair.kind},
        {"scope", pair.scope},
    };
}

}  // namespace calvadi::phrases
