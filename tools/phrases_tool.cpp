// calvadi-phrases: builds and extends phrase lexicons.
//
//   calvadi-phrases build --docs DIR --out DIR [--model FILE]
//   calvadi-phrases import --lexicon DIR --in FILE [--mark-reviewed] [--model FILE]
//
// `build` makes the shipped lexicon from the guidance documents: one pair for each entry of the
// reviewed Japanese seed that occurs in a guide section (any case, a trailing mark optional, not
// inside a longer word), with the sections and documents it occurs in as parents. The same
// documents always give the same files. It prints a coverage report.
//
// `import` adds pairs from a JSON-Lines file, one object per line with the pair record's keys:
//   {"phrase_id": "p1", "source_text": "Stay calm.", "target_lang": "ja", "target_text": "",
//    "parent_ids": ["guidance:first-aid/burns.html#cool-the-burn"], "status": "draft"}
// Only "source_text" is required; a missing "phrase_id" becomes "import-" and the source hash.
// A pair whose phrase_id is already in the lexicon replaces it. Blank targets are filled from
// the Japanese seed; the filled pairs stay "draft" unless --mark-reviewed says a fluent reader
// has checked them.
//
// Prints its report as JSON. Exit status: 0 done, 1 the operation failed, 2 bad usage.
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "config/config.h"
#include "config/location.h"
#include "emergency/guidance_library.h"
#include "encoder/text_encoder.h"
#include "phrases/lexicon_writer.h"
#include "phrases/phrase_lexicon.h"
#include "phrases/phrase_matcher.h"
#include "phrases/target_filling.h"

namespace {

namespace fs = std::filesystem;
namespace phrases = calvadi::phrases;
using calvadi::json::Json;

constexpr const char* USAGE =
    "usage: calvadi-phrases build --docs DIR --out DIR [--model FILE]\n"
    "       calvadi-phrases import --lexicon DIR --in FILE [--mark-reviewed] [--model FILE]\n";

struct UsageError {
    std::string message;
};

struct Arguments {
    std::string command;
    std::optional<std::string> docs, out, lexicon, in, model;
    bool mark_reviewed = false;
};

// Parses the arguments after the program name. The first argument is the command, which main
// checks later. Every flag except --mark-reviewed takes the next argument as its value, even one
// that starts with "--", and a repeated flag keeps its last value. For example, {"build",
// "--docs", "d", "--out", "o"} gives docs = "d" and out = "o".
Arguments parse_arguments(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError{"no command"};
    Arguments a;
    a.command = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--mark-reviewed") {
            a.mark_reviewed = true;
            continue;
        }
        // A value flag at the end of the list has nothing to take, so it is a usage error rather
        // than a silent default.
        if (i + 1 >= args.size()) throw UsageError{flag + " needs a value"};
        const std::string& value = args[++i];
        if (flag == "--docs")
            a.docs = value;
        else if (flag == "--out")
            a.out = value;
        else if (flag == "--lexicon")
            a.lexicon = value;
        else if (flag == "--in")
            a.in = value;
        else if (flag == "--model")
            a.model = value;
        else
            throw UsageError{"unknown option " + flag};
    }
    return a;
}

// --model names the encoder file directly. Otherwise the path comes from the application's config,
// with environment overrides applied on top after loading.
calvadi::encoder::TextEncoder make_encoder(const Arguments& a) {
    if (a.model) return calvadi::encoder::TextEncoder(fs::path(*a.model));
    auto config = calvadi::config::load_config(calvadi::config::Environment::from_process(),
                                               calvadi::config::locate_application());
    calvadi::config::apply_env(config);
    return calvadi::encoder::TextEncoder(calvadi::config::text_embed_onnx(config));
}

// Builds one quantized signature row per pair, in pair order, so row i always belongs to pairs[i]
// in the written lexicon.
pellix::SignatureTable source_signatures(const calvadi::encoder::TextEncoder& encoder,
                                         const std::vector<phrases::PhrasePair>& pairs) {
    std::vector<std::string> texts;
    for (const phrases::PhrasePair& pair : pairs) texts.push_back(pair.source_text);
    pellix::SignatureTable table(pellix::SIG_BYTES);
    // With no pairs, this returns an empty table without calling the encoder.
    if (texts.empty()) return table;
    const auto rows = encoder.encode_batch(texts);
    // A failed batch ends the whole command through main's std::exception handler with exit status
    // 1, before anything is written.
    if (!rows) throw std::runtime_error("the text encoder failed");
    for (std::size_t i = 0; i < rows->rows; ++i) {
        table.append_row(
            pellix::quantize(std::span<const float>(rows->row(i), calvadi::encoder::TEXT_DIM)));
    }
    return table;
}

// Counts only ASCII letters and digits as word characters, so no byte of a multi-byte character
// ever blocks a match at a word edge.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Removes at most one trailing mark, the first in list order that matches, then trims the space it
// leaves. For example, "Help?!" ends with "!" and becomes "Help?", and "Call for help ." becomes
// "Call for help".
std::string without_trailing_mark(std::string text) {
    for (const std::string_view mark : {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"}) {
        if (text.ends_with(mark))
            return std::string(calvadi::trim(text.substr(0, text.size() - mark.size())));
    }
    return text;
}

// Which seed phrases a section holds, as positions in `phrases_list`.
std::set<std::size_t> phrases_in(const phrases::PhraseMatcher& matcher,
                                 const std::vector<std::string>& phrases_list,
                                 const std::string& text) {
    std::set<std::size_t> found;
    // The scan reports each match as a pattern index and the byte range [begin, end) of the text.
    matcher.scan(text, [&](std::size_t p, std::size_t begin, std::size_t end) {
        const std::string& phrase = phrases_list[p];
        // The edge test applies only where the phrase itself begins or ends with a word character.
        // For example, "burn" inside "burns" is rejected because text[end] is 's', while a phrase
        // ending in "?" may be followed by anything.
        if (is_word_char(phrase.front()) && begin > 0 && is_word_char(text[begin - 1])) return;
        if (is_word_char(phrase.back()) && end < text.size() && is_word_char(text[end])) return;
        found.insert(p);
    });
    return found;
}

// Keeps first-seen order and drops repeats, so a document with several matching sections is listed
// once among the parents.
void add_once(std::vector<std::string>& list, const std::string& item) {
    for (const std::string& known : list) {
        if (known == item) return;
    }
    list.push_back(item);
}

// The reviewed seed drives the matching: each seed phrase is looked up in every section, and only
// phrases found at least once become pairs. Seed phrases found nowhere are reported and never
// written.
Json build(const Arguments& a) {
    if (!a.docs || !a.out) throw UsageError{"build needs --docs and --out"};
    const std::vector<Json> sections = calvadi::emergency::guidance_records(*a.docs);

    std::vector<std::string> english;
    std::vector<std::string> patterns;
    for (const auto& [source, target] : phrases::japanese_seed()) {
        // english and patterns stay in step with the seed, so index p names the same phrase in
        // both, in found and in the matcher's callbacks.
        english.push_back(phrases::normalise_text(source));
        patterns.push_back(without_trailing_mark(english.back()));
    }
    const phrases::PhraseMatcher matcher(patterns);

    // Used here only to collect the parent lists of each seed phrase by index.
    std::vector<phrases::PhrasePair> found(english.size());
    std::size_t sections_with_pairs = 0;
    for (const Json& section : sections) {
        const std::string text = phrases::normalise_text(section.value("title", "") + " \n " +
                                                         section.value("body", ""));
        const std::set<std::size_t> hits = phrases_in(matcher, patterns, text);
        // A section counts once, however many seed phrases it holds.
        if (!hits.empty()) ++sections_with_pairs;
        for (const std::size_t p : hits) {
            // A section without memory_id or doc_path adds an empty string as a parent.
            add_once(found[p].parent_ids, section.value("memory_id", ""));
            add_once(found[p].parent_docs, section.value("doc_path", ""));
        }
    }

    std::vector<phrases::PhrasePair> pairs;
    Json missing = Json::array();
    Json coverage = Json::object();
    for (std::size_t p = 0; p < english.size(); ++p) {
        if (found[p].parent_ids.empty()) {
            missing.push_back(english[p]);
            continue;
        }
        // The id comes from the source hash, so the same seed text always gets the same phrase_id.
        phrases::PhrasePair pair = phrases::make_pair(
            Json{{"source_text", english[p]}, {"kind", "guidance"}, {"scope", "phrase"}});
        pair.phrase_id = "seed-ja-" + pair.source_hash;
        pair.parent_ids = found[p].parent_ids;
        pair.parent_docs = found[p].parent_docs;
        // Records how many distinct sections hold each phrase.
        coverage[english[p]] = pair.parent_ids.size();
        pairs.push_back(std::move(pair));
    }
    // Passes true, the same argument that import passes for --mark-reviewed.
    phrases::fill_targets(pairs, phrases::japanese_seed(), true);

    // Both the signatures and the fingerprint stored beside them come from this one encoder.
    const calvadi::encoder::TextEncoder encoder = make_encoder(a);
    phrases::write_lexicon(*a.out, pairs, source_signatures(encoder, pairs), std::nullopt,
                           encoder.fingerprint());
    return Json{{"pairs", pairs.size()},           {"seed_phrases", english.size()},
                {"sections", sections.size()},     {"sections_with_pairs", sections_with_pairs},
                {"sections_per_phrase", coverage}, {"seed_phrases_not_found", missing},
                {"encoder", encoder.fingerprint()}};
}

// Lines that are blank or only whitespace are skipped but still counted, so error messages name
// the real line of the file. Any bad line stops the import before the lexicon is touched.
std::vector<phrases::PhrasePair> read_import(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::vector<phrases::PhrasePair> pairs;
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (calvadi::trim(line).empty()) continue;
        const Json record = calvadi::json::parse_lenient(line);
        if (!record.is_object() || !record.contains("source_text")) {
            throw std::runtime_error("line " + std::to_string(number) +
                                     ": an object with \"source_text\" is needed");
        }
        phrases::PhrasePair pair = phrases::make_pair(record);
        if (pair.source_text.empty()) {
            throw std::runtime_error("line " + std::to_string(number) + ": blank source_text");
        }
        // Two lines with the same source and no id get the same default id. The merge in import
        // then lets the later line replace the earlier and counts it as replaced.
        if (pair.phrase_id.empty()) pair.phrase_id = "import-" + pair.source_hash;
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

// New pairs are read and filled before the existing lexicon is loaded. When merged by phrase_id, a
// known id is replaced in place, keeping its position, and new ids are appended in file order.
Json import(const Arguments& a) {
    if (!a.lexicon || !a.in) throw UsageError{"import needs --lexicon and --in"};
    std::vector<phrases::PhrasePair> added = read_import(*a.in);
    const std::size_t filled =
        phrases::fill_targets(added, phrases::japanese_seed(), a.mark_reviewed);

    const phrases::PhraseLexicon existing = phrases::PhraseLexicon::load(*a.lexicon);
    // Maps each phrase_id to its index in pairs. This map is updated as new pairs are appended.
    std::map<std::string, std::size_t> position;
    std::vector<phrases::PhrasePair> pairs = existing.pairs();
    for (std::size_t i = 0; i < pairs.size(); ++i) position[pairs[i].phrase_id] = i;
    std::size_t replaced = 0;
    for (phrases::PhrasePair& pair : added) {
        const auto known = position.find(pair.phrase_id);
        if (known != position.end()) {
            pairs[known->second] = std::move(pair);
            ++replaced;
        } else {
            // Recording each new id lets a later line with the same id replace this pair instead
            // of being added twice.
            position[pair.phrase_id] = pairs.size();
            pairs.push_back(std::move(pair));
        }
    }
    // Every signature is made again, so the whole lexicon comes from one encoder.
    const calvadi::encoder::TextEncoder encoder = make_encoder(a);
    // Writes over the lexicon that was just loaded.
    phrases::write_lexicon(*a.lexicon, pairs, source_signatures(encoder, pairs), std::nullopt,
                           encoder.fingerprint());
    // The "imported" count includes lines that replaced existing pairs.
    return Json{{"pairs", pairs.size()},
                {"imported", added.size()},
                {"replaced", replaced},
                {"targets_filled", filled},
                {"encoder", encoder.fingerprint()}};
}

}  // namespace

int main(int argc, char** argv) {
    // Skips the program name, so args[0] is the command.
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        const Arguments a = parse_arguments(args);
        Json report;
        if (a.command == "build")
            report = build(a);
        else if (a.command == "import")
            report = import(a);
        else
            throw UsageError{"unknown command " + a.command};
        // The report is printed only when the command succeeds.
        std::printf("%s\n", calvadi::json::write_indented(report, 2).c_str());
        return 0;
    } catch (const UsageError& error) {
        // Prints the specific message first, then the general usage.
        std::fprintf(stderr, "%s\n%s", error.message.c_str(), USAGE);
        return 2;
    } catch (const std::exception& error) {
        // Covers failures other than usage: an unreadable input, a bad import line, an encoder
        // failure.
        std::fprintf(stderr, "calvadi-phrases: %s\n", error.what());
        return 1;
    }
}
