// The phrase pair record: one English passage and its seeded translation, with the rules every
// record obeys whether it was made here or read from a lexicon file.
//
//   PhrasePair pair = make_pair(json::Json{{"phrase_id", "p1"}, {"source_text", " Stay  calm "}});
//   // pair.source_text == "Stay calm", pair.target_lang == "ja", pair.status == "draft"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace calvadi::phrases {

inline constexpr int PAIR_SCHEMA = 1;

struct PhrasePair {
    std::string phrase_id;
    std::string source_lang = "en";
    std::string target_lang = "ja";
    std::string source_text;
    std::string target_text;  // empty while no translation is known
    std::string source_hash;
    std::vector<std::string> parent_ids;   // memory_ids of the records the phrase came from
    std::vector<std::string> parent_docs;  // documents the phrase came from
    std::string status = "draft";          // "draft" or "reviewed"
    std::string kind = "guidance";
    std::string scope = "phrase";  // "phrase", "sentence" or "passage"

    bool reviewed() const { return status == "reviewed"; }
};

// Every run of white space becomes one blank; the ends are trimmed.
std::string normalise_text(std::string_view text);

// First 16 lower-case hex digits of the SHA-256 of the normalised, lower-cased text.
std::string source_hash(std::string_view source_text);

// A record from JSON with the rules applied: texts normalised, languages lower-cased, unknown
// status "draft", unknown scope "phrase", the hash computed from the source. Missing or
// mistyped keys take their defaults; a parent list entry that is not text is written as JSON.
PhrasePair make_pair(const json::Json& record);

// The same rules for a pair whose fields were filled in as read (a missing or mistyped field
// left empty or at its default).
void apply_record_rules(PhrasePair& pair);

json::Json to_json(const PhrasePair& pair);

}  // namespace calvadi::phrases
