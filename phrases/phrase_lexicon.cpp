/*
 * Loads a lexicon folder into memory and answers which pairs apply to a parent. create picks a
 * folder, and load reads the pairs file line by line and both signature tables. load checks that
 * the source table has one row per pair, then builds maps from parent id, document path and source
 * hash to pair positions. Any failure inside load gives an empty store that keeps only the folder
 * path. indices_for and pairs_for read the parent and document maps, and by_hash reads the hash
 * map.
 */
#include "phrases/phrase_lexicon.h"

#include <simdjson.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

namespace calvadi::phrases {
namespace fs = std::filesystem;
namespace {

// Only the pairs file and the source table are required; an error while checking counts as absent,
// and the target table and manifest are not looked for.
bool holds_lexicon(const fs::path& folder) {
    std::error_code ignored;
    return fs::is_regular_file(folder / PAIRS_FILE, ignored) &&
           fs::is_regular_file(folder / SRC_INDEX_FILE, ignored);
}

// A failure here throws, and load turns that into an empty store.
std::uintmax_t size_of(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error) throw std::runtime_error("cannot read " + file.string() + ": " + error.message());
    return size;
}

// A string item is taken as its text; any other JSON value becomes its minified JSON, so the
// number 42 becomes "42".
std::string element_text(const simdjson::dom::element& element) {
    std::string_view text;
    if (element.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
    return simdjson::minify(element);
}

// One line's record with its fields taken as they stand; the record rules are applied after.
PhrasePair pair_from(const simdjson::dom::object& record) {
    PhrasePair pair;
    for (const simdjson::dom::key_value_pair field : record) {
        const std::string_view key = field.key;
        std::string_view text;
        // A text field holding a non-string value is stored empty; unknown keys are ignored, and a
        // repeated key overwrites the earlier value.
        const bool is_text = field.value.get_string().get(text) == simdjson::SUCCESS;
        const auto take = [&](std::string& out) { out = is_text ? std::string(text) : ""; };
        if (key == "phrase_id")
            take(pair.phrase_id);
        else if (key == "source_lang")
            take(pair.source_lang);
        else if (key == "target_lang")
            take(pair.target_lang);
        else if (key == "source_text")
            take(pair.source_text);
        else if (key == "target_text")
            take(pair.target_text);
        else if (key == "status")
            take(pair.status);
        else if (key == "kind")
            take(pair.kind);
        else if (key == "scope")
            take(pair.scope);
        else if (key == "parent_ids" || key == "parent_docs") {
            std::vector<std::string>& list =
                key == "parent_ids" ? pair.parent_ids : pair.parent_docs;
            // Clearing first means a repeated list key replaces the earlier list, and a non-array
            // value leaves the list empty.
            list.clear();
            simdjson::dom::array items;
            if (field.value.get_array().get(items) != simdjson::SUCCESS) continue;
            for (const simdjson::dom::element item : items) list.push_back(element_text(item));
        }
    }
    apply_record_rules(pair);
    return pair;
}

// The whole pairs file, refused before reading when it is larger than any real lexicon.
std::vector<PhrasePair> read_pairs(const fs::path& file) {
    // The size is checked before reading, so an oversized file is never loaded; the message gives
    // the limit in MiB, 64 for the current limit.
    if (size_of(file) > MAX_PAIRS_FILE_BYTES) {
        throw std::runtime_error(file.string() + " is larger than " +
                                 std::to_string(MAX_PAIRS_FILE_BYTES >> 20) + " MiB");
    }
    const std::optional<std::string> text = read_file(file);
    if (!text) throw std::runtime_error("cannot read " + file.string());
    if (!is_valid_utf8(*text)) throw std::runtime_error(file.string() + " is not valid UTF-8");

    std::vector<PhrasePair> pairs;
    simdjson::dom::parser parser;
    std::size_t line_number = 0;
    std::size_t start = 0;
    // A final newline ends the loop without an extra empty line, and a file with no newline is
    // read as one line.
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        const std::string_view line = trim(std::string_view(*text).substr(start, end - start));
        start = end + 1;
        // Blank lines are counted too, so they use up the limit, and error messages give the
        // file's one-based line numbers.
        if (++line_number > MAX_PAIR_LINES) {
            throw std::runtime_error(file.string() + " has more than " +
                                     std::to_string(MAX_PAIR_LINES) + " lines");
        }
        if (line.empty()) continue;
        simdjson::dom::element record;
        // The parser is reused for every line; pair_from copies each value into strings, so
        // nothing refers to the parsed document after the next parse.
        const simdjson::error_code error = parser.parse(line.data(), line.size()).get(record);
        // One malformed or non-object line fails the whole file, so a partly read lexicon is never
        // served.
        if (error != simdjson::SUCCESS) {
            throw std::runtime_error("line " + std::to_string(line_number) + ": " +
                                     simdjson::error_message(error));
        }
        simdjson::dom::object object;
        if (record.get_object().get(object) != simdjson::SUCCESS) {
            throw std::runtime_error("line " + std::to_string(line_number) +
                                     " is not a JSON object");
        }
        pairs.push_back(pair_from(object));
    }
    return pairs;
}

// A signature file larger than the line limit allows is refused before it is read.
pellix::SignatureTable read_signatures(const fs::path& file) {
    // The cap is MAX_PAIR_LINES rows of SIG_BYTES each; whether the rows match the pairs is
    // checked later in load.
    if (size_of(file) > MAX_PAIR_LINES * pellix::SIG_BYTES) {
        throw std::runtime_error(file.string() + " holds more rows than a lexicon may have");
    }
    return pellix::load_index(file);
}

void add_position(std::map<std::string, std::vector<std::size_t>, std::less<>>& table,
                  const std::string& key, std::size_t position) {
    // Empty keys are not indexed; a key listed twice for one pair adds its position twice, and
    // indices_for removes the repeat.
    if (!key.empty()) table[key].push_back(position);
}

}  // namespace

std::vector<fs::path> lexicon_search_folders(const config::Config& config) {
    std::vector<fs::path> folders;
    // A phrase_dir that is unset or blank after trimming is skipped; the user data and installed
    // folders always follow, in that order.
    if (config.paths.phrase_dir && !trim(config.paths.phrase_dir->string()).empty()) {
        folders.push_back(*config.paths.phrase_dir);
    }
    folders.push_back(config.paths.user_data / "phrases");
    folders.push_back(config.paths.root / "data" / "phrases");
    return folders;
}

PhraseLexicon PhraseLexicon::create(const config::Config& config,
                                    const std::optional<fs::path>& folder) {
    // An explicit folder is never swapped for a search folder; when it holds no lexicon the empty
    // store still records it in directory.
    if (folder) {
        if (holds_lexicon(*folder)) return load(*folder);
        PhraseLexicon none;
        none.directory_ = *folder;
        return none;
    }
    for (const fs::path& candidate : lexicon_search_folders(config)) {
        // The first folder holding the two files is loaded even if loading then fails, and later
        // folders are not tried.
        if (holds_lexicon(candidate)) return load(candidate);
    }
    return PhraseLexicon{};
}

PhraseLexicon PhraseLexicon::load(const fs::path& folder) {
    PhraseLexicon lexicon;
    lexicon.directory_ = folder;
    try {
        std::vector<PhrasePair> pairs = read_pairs(folder / PAIRS_FILE);
        pellix::SignatureTable source = read_signatures(folder / SRC_INDEX_FILE);
        // On a mismatch the store is returned with only its directory set, since the pairs have
        // not been moved in yet.
        if (source.rows() != pairs.size()) {
            log_warning("phrase lexicon length mismatch pairs=" + std::to_string(pairs.size()) +
                        " src=" + std::to_string(source.rows()) + " \u2014 refusing load");
            return lexicon;
        }
        // The target table defaults to all-zero rows, one per pair, and is replaced only by a file
        // of exactly that many bytes; a missing or differently sized file is ignored without a
        // warning.
        pellix::SignatureTable target(pellix::TableBytes(pairs.size() * pellix::SIG_BYTES, 0),
                                      pellix::SIG_BYTES);
        std::error_code ignored;
        if (fs::is_regular_file(folder / TGT_INDEX_FILE, ignored) &&
            size_of(folder / TGT_INDEX_FILE) == pairs.size() * pellix::SIG_BYTES) {
            target = pellix::load_index(folder / TGT_INDEX_FILE);
        }

        // Positions are added in ascending order, so each list in the maps is ascending; for a
        // repeated hash the last pair wins.
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            for (const std::string& id : pairs[i].parent_ids)
                add_position(lexicon.by_parent_, id, i);
            for (const std::string& doc : pairs[i].parent_docs) {
                add_position(lexicon.by_document_, doc, i);
            }
            if (!pairs[i].source_hash.empty()) lexicon.by_hash_[pairs[i].source_hash] = i;
        }
        // Pairs and tables are moved in only after every read and check has passed.
        lexicon.pairs_ = std::move(pairs);
        lexicon.source_signatures_ = std::move(source);
        lexicon.target_signatures_ = std::move(target);
        log_info("phrase lexicon: " + std::to_string(lexicon.pairs_.size()) + " pairs from " +
                 folder.string());
    } catch (const std::exception& failure) {
        log_warning(std::string("phrase lexicon failed to load: ") + failure.what());
        // A fresh empty store is returned so that map entries filled before the failure are
        // discarded.
        PhraseLexicon empty;
        empty.directory_ = folder;
        return empty;
    }
    return lexicon;
}

std::vector<std::size_t> PhraseLexicon::indices_for(std::string_view parent_id,
                                                    std::string_view parent_doc) const {
    std::vector<std::size_t> positions;
    // taken drops a position already listed, whether it repeats in one list or appears under both
    // keys: parent [2, 5] and document [5, 7] give [2, 5, 7].
    std::vector<bool> taken(pairs_.size(), false);
    const auto add_all = [&](const auto& table, std::string_view key) {
        if (key.empty()) return;
        const auto found = table.find(key);
        if (found == table.end()) return;
        for (const std::size_t i : found->second) {
            if (taken[i]) continue;
            taken[i] = true;
            positions.push_back(i);
        }
    };
    add_all(by_parent_, parent_id);
    add_all(by_document_, parent_doc);
    return positions;
}

std::vector<std::size_t> PhraseLexicon::pairs_for(std::string_view parent_id,
                                                  std::string_view parent_doc,
                                                  std::string_view target_lang, bool allow_draft,
                                                  bool global_fallback) const {
    std::vector<std::size_t> candidates = indices_for(parent_id, parent_doc);
    // The fallback applies only when nothing is linked to the parent or document, not when linked
    // pairs are all filtered out below.
    if (candidates.empty() && global_fallback) {
        for (std::size_t i = 0; i < pairs_.size(); ++i) candidates.push_back(i);
    }
    // The wanted language is trimmed and lowercased, with empty meaning "ja"; each pair's
    // target_lang is compared exactly as stored.
    std::string wanted = to_lower(trim(target_lang));
    if (wanted.empty()) wanted = "ja";
    std::vector<std::size_t> kept;
    for (const std::size_t i : candidates) {
        const PhrasePair& pair = pairs_[i];
        if (pair.target_lang != wanted) continue;
        // A target of only whitespace counts as missing.
        if (trim(pair.target_text).empty()) continue;
        if (!pair.reviewed() && !allow_draft) continue;
        kept.push_back(i);
    }
    // Sorting gives ascending lexicon order, which drops the parent-before-document order from
    // indices_for.
    std::sort(kept.begin(), kept.end());
    return kept;
}

std::optional<std::size_t> PhraseLexicon::by_hash(const std::string& hash) const {
    const auto found = by_hash_.find(hash);
    if (found == by_hash_.end()) return std::nullopt;
    return found->second;
}

}  // namespace calvadi::phrases
