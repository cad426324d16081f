/*
 * Finds hospitals linked to treatments drawn from a research run. Treatment names come from the
 * given intervention or, failing that, from the interventions and recurring title words of
 * well-evidenced records. For each treatment, one news search and the offline emergency index
 * supply candidate facilities, and a worker-pool batch turns each candidate into a row with a
 * PubMed affiliation count and news mentions. Rows are merged by normalised name, scored and cut
 * to the best few per treatment, and each treatment with survivors becomes a block. Audit events
 * mark start, end or failure, and any exception leaves the answer without blocks rather than
 * ending the run.
 */
#include "research/treatment_facilities.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "emergency/emergency_index.h"
#include "emergency/service_lines.h"
#include "research/audit_sink.h"
#include "research/regex.h"
#include "research/research_client.h"
#include "research/worker_pool.h"

namespace calvadi::research {
namespace {

// Words that say what kind of study a title describes, never which treatment it studies.
constexpr std::array<std::string_view, 65> STOP_WORDS = {
    "a",        "adults",     "after",       "among",    "an",          "analysis",
    "and",      "assessment", "before",      "blind",    "children",    "clinical",
    "compared", "comparison", "controlled",  "double",   "effect",      "effects",
    "efficacy", "evaluation", "feasibility", "follow",   "for",         "in",
    "label",    "long",       "management",  "meta",     "multicenter", "multicentre",
    "new",      "novel",      "of",          "on",       "open",        "or",
    "outcome",  "outcomes",   "patient",     "patients", "phase",       "pilot",
    "placebo",  "randomised", "randomized",  "review",   "risk",        "role",
    "safety",   "study",      "systematic",  "term",     "the",         "therapies",
    "therapy",  "treatment",  "treatments",  "trial",    "up",          "use",
    "using",    "versus",     "vs",          "with",     "without"};

// Last words a registered name carries and a headline leaves out.
constexpr std::array<std::string_view, 7> CORPORATE_SUFFIXES = {
    "foundation", "inc", "incorporated", "llc", "district", "system", "corporation"};

// Fields of the offline record that a facility row carries, in row order.
constexpr std::array<const char*, 9> RECORD_FIELDS = {
    "city", "state", "country", "lat", "lon", "geo_precision", "address", "phone", "trauma_level"};

// Fields a merged row takes from the first row that has them.
constexpr std::array<const char*, 11> MERGED_FIELDS = {
    "treatment",    "city",          "state",         "country", "lat",    "lon",
    "trauma_level", "service_lines", "geo_precision", "phone",   "address"};

// Exact, case-sensitive match against the lower-case list, so callers pass lower-cased words.
bool is_stop_word(std::string_view word) {
    return std::find(STOP_WORDS.begin(), STOP_WORDS.end(), word) != STOP_WORDS.end();
}

// The string at `key`, or empty for a non-object, a missing key or a non-string value.
std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A missing or non-numeric count reads as 0.
std::int64_t count_of(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number() ? found->get<std::int64_t>() : 0;
}

bool flag_of(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// True for a missing key, null, or an empty string, array or object; numbers and booleans always
// count as present.
bool missing_or_empty(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    if (found->is_string()) return found->get_ref<const std::string&>().empty();
    if (found->is_array() || found->is_object()) return found->empty();
    return false;
}

// Splits on single spaces and drops empty pieces; callers pass text already collapsed by
// normalise_name.
std::vector<std::string> split_words(std::string_view normalised) {
    std::vector<std::string> words;
    for (std::string_view word : split(normalised, " ")) {
        if (!word.empty()) words.emplace_back(word);
    }
    return words;
}

// High or Moderate evidence validates any record; otherwise only a trial in phase 3 or 4 does.
bool is_validated(const Json& record) {
    const std::string tier = text_of(record, "evidence_tier");
    if (tier == "High" || tier == "Moderate") return true;
    if (text_of(record, "kind") != "clinical_trial") return false;
    std::string phase;
    // Lower-cases the phase, drops spaces and turns "/" into ",", so "Phase 2/Phase 3" becomes
    // "phase2,phase3" and is found to contain "phase3".
    for (char c : to_lower(text_of(record, "phase"))) {
        if (c == ' ') continue;
        phase += c == '/' ? ',' : c;
    }
    return phase.find("phase3") != std::string::npos || phase.find("phase4") != std::string::npos;
}

// "Drug: Alteplase 0.9 mg/kg" -> "Alteplase".
std::string intervention_name(std::string_view part) {
    static const Regex type_prefix(R"(^\s*\w+\s*:\s*)");
    // "%" stands apart from the word boundary, which never follows it at the end of a part.
    static const Regex dose(R"(\s*\d+(?:\.\d+)?\s*(?:(?:mg|mcg|ug|ml|g|kg|iu|units?)\b|%).*$)",
                            Regex::Case::Insensitive);
    // The type prefix goes first, then everything from the first number followed by a unit or "%"
    // to the end: "Drug: Alteplase 0.9 mg/kg" loses "Drug: " and then " 0.9 mg/kg".
    std::string name(trim(dose.replace(type_prefix.replace(part, ""), "")));
    // Trailing spaces, dots, commas and hyphens left by the cut are stripped.
    while (!name.empty() && std::string_view(" .,-").find(name.back()) != std::string_view::npos) {
        name.pop_back();
    }
    return name;
}

std::vector<std::string> named_interventions(const std::vector<const Json*>& validated) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const Json* record : validated) {
        // Only trials list interventions; validated papers contribute through their titles
        // instead.
        if (text_of(*record, "kind") != "clinical_trial") continue;
        const std::string interventions = text_of(*record, "interventions");
        for (std::string_view part : split(interventions, ",")) {
            std::string name = intervention_name(part);
            const std::string key = normalise_name(name);
            // Names of at most two characters, stop words and repeats of a normalised form are
            // skipped, keeping the first spelling seen.
            if (utf8_length(name) <= 2 || is_stop_word(key) || !seen.insert(key).second) continue;
            names.push_back(std::move(name));
        }
    }
    return names;
}

// Title words found in two or more validated records, the most widespread first, then by the
// record and position where they first appear.
std::vector<std::string> recurring_title_words(const std::vector<const Json*>& validated) {
    static const Regex separators(R"([^\w\-]+)");
    static const Regex all_digits(R"(^\d+$)");
    struct Tally {
        int records = 0;
        std::size_t first_seen = 0;  // order of first appearance over all titles
    };
    std::map<std::string, Tally> tallies;
    std::size_t order = 0;
    for (const Json* record : validated) {
        std::set<std::string> in_this_record;
        // Every run of characters other than word characters and hyphens becomes a space, so
        // "covid-19" stays one word.
        const std::string title = separators.replace(to_lower(text_of(*record, "title")), " ");
        for (std::string_view word : split(title, " ")) {
            // Words of three characters or fewer, stop words and pure numbers never count.
            if (utf8_length(word) <= 3 || is_stop_word(word) ||
                !all_digits.find_all(word).empty()) {
                continue;
            }
            // A word counts once per record, however often its title repeats it.
            if (!in_this_record.emplace(word).second) continue;
            // `order` advances only when a word is first added, so first_seen numbers distinct
            // words across all titles in reading order.
            auto [it, added] = tallies.try_emplace(std::string(word), Tally{0, order});
            if (added) ++order;
            ++it->second.records;
        }
    }
    std::vector<std::pair<std::string, Tally>> recurring;
    for (auto& [word, tally] : tallies) {
        // Two records at least: with titles "Aspirin dosing after stroke" and "Aspirin and
        // bleeding", only "aspirin" recurs.
        if (tally.records >= 2) recurring.emplace_back(word, tally);
    }
    std::sort(recurring.begin(), recurring.end(), [](const auto& a, const auto& b) {
        if (a.second.records != b.second.records) return a.second.records > b.second.records;
        return a.second.first_seen < b.second.first_seen;
    });
    std::vector<std::string> words;
    for (auto& [word, tally] : recurring) words.push_back(word);
    return words;
}

// The name, then the shorter forms headlines use for it.
std::vector<std::string> name_variants(std::string_view name) {
    std::vector<std::string> variants;
    // Adds a variant only once, keeping first-added order.
    const auto add = [&variants](std::string variant) {
        if (std::find(variants.begin(), variants.end(), variant) == variants.end()) {
            variants.push_back(std::move(variant));
        }
    };
    std::string normalised = normalise_name(name);
    // A name with no word characters yields no variants, so it matches no headline.
    if (normalised.empty()) return variants;
    add(normalised);
    std::vector<std::string> words = split_words(normalised);
    // Corporate suffixes are dropped from the end one at a time while more than two words remain,
    // and each shorter form is added: "north valley regional health district" adds "north valley
    // regional health".
    while (words.size() > 2 && std::find(CORPORATE_SUFFIXES.begin(), CORPORATE_SUFFIXES.end(),
                                         words.back()) != CORPORATE_SUFFIXES.end()) {
        words.pop_back();
        add(join(words, " "));
    }
    // A name still of four words or more also yields its first three words when they reach 12
    // characters, which continues the example with "north valley regional".
    if (words.size() >= 4) {
        std::string first_three = join({words[0], words[1], words[2]}, " ");
        if (utf8_length(first_three) >= 12) add(std::move(first_three));
    }
    return variants;
}

Json headline(const Json& article) {
    return {{"title", text_of(article, "title")},
            {"url", text_of(article, "url")},
            {"domain", text_of(article, "domain")},
            {"date", text_of(article, "date")}};
}

std::size_t service_line_count(const Json& row) {
    const auto found = row.find("service_lines");
    return found != row.end() && found->is_array() ? found->size() : 0;
}

// The name comes from the first row; the counts start at zero and are raised to each row's value
// by merge_into.
Json merge_start(const Json& row) {
    return {{"name", text_of(row, "name")},
            {"pub_count", 0},
            {"news_count", 0},
            {"headlines", Json::array()},
            {"local_match", false}};
}

void merge_into(Json& merged, const Json& row) {
    // A row from the local index replaces a name taken from a news-derived row, but only the first
    // local row does.
    const bool local = flag_of(row, "local_match");
    if (local && !flag_of(merged, "local_match")) merged["name"] = text_of(row, "name");
    // Counts of duplicate rows are not added together: the merged row keeps the largest of each.
    merged["pub_count"] = std::max(count_of(merged, "pub_count"), count_of(row, "pub_count"));
    merged["news_count"] = std::max(count_of(merged, "news_count"), count_of(row, "news_count"));
    merged["local_match"] = local || flag_of(merged, "local_match");
    // Each merged field is taken from the first row that has a non-empty value, so a later row
    // fills only what earlier rows left blank.
    for (const char* field : MERGED_FIELDS) {
        if (missing_or_empty(merged, field) && row.contains(field)) merged[field] = row[field];
    }
    Json& headlines = merged["headlines"];
    const auto row_headlines = row.find("headlines");
    if (row_headlines == row.end() || !row_headlines->is_array()) return;
    // Headlines are appended unless one with the same URL is already there.
    for (const Json& item : *row_headlines) {
        const std::string url = text_of(item, "url");
        const bool present = std::any_of(headlines.begin(), headlines.end(),
                                         [&](const Json& h) { return text_of(h, "url") == url; });
        if (!present) headlines.push_back(item);
    }
}

}  // namespace

// Characters other than word characters and white space become spaces, runs of white space
// collapse, and the result is trimmed and lower-cased: "St. Anne's  Hospital" becomes "st anne s
// hospital".
std::string normalise_name(std::string_view text) {
    static const Regex not_word_or_space(R"([^\w\s])");
    static const Regex spaces(R"(\s+)");
    return to_lower(trim(spaces.replace(not_word_or_space.replace(text, " "), " ")));
}

std::vector<std::string> derive_treatments(const std::vector<Json>& ranked, std::size_t cap,
                                           std::string_view intervention) {
    // A given intervention is the sole treatment, without consulting the records or the cap.
    if (const std::string_view given = trim(intervention); !given.empty()) {
        return {std::string(given)};
    }
    std::vector<const Json*> validated;
    for (const Json& record : ranked) {
        if (is_validated(record)) validated.push_back(&record);
    }
    std::vector<std::string> treatments;
    std::set<std::string> seen;
    // Stops adding once `cap` names are held (none at all for a cap of 0) and skips names whose
    // normalised form is already taken.
    const auto take = [&](std::vector<std::string> names) {
        for (std::string& name : names) {
            if (treatments.size() == cap) return;
            if (seen.insert(normalise_name(name)).second) treatments.push_back(std::move(name));
        }
    };
    // Trial intervention names come before title words, which only fill the room left.
    take(named_interventions(validated));
    take(recurring_title_words(validated));
    return treatments;
}

std::string hospital_query(std::string_view treatment) {
    const std::string t = normalise_name(treatment);
    // A treatment with no word characters searches for hospitals in general.
    if (t.empty()) return "hospital";
    const std::string_view given = trim(treatment);
    for (const emergency::ConditionSynonyms& entry : emergency::condition_synonyms()) {
        std::string key(entry.key);
        std::replace(key.begin(), key.end(), '_', ' ');
        const std::string hay = normalise_name(key + " " + std::string(entry.phrases));
        const std::vector<std::string> hay_words = split_words(hay);
        // A synonym entry matches when its normalised key and phrases contain the whole treatment
        // text, or contain as a whole word any treatment word longer than four characters.
        bool matches = hay.find(t) != std::string::npos;
        for (const std::string& word : split_words(t)) {
            if (matches) break;
            matches = utf8_length(word) > 4 &&
                      std::find(hay_words.begin(), hay_words.end(), word) != hay_words.end();
        }
        // The first matching entry wins; its key and phrases are appended to the original
        // treatment to widen the index search.
        if (matches) return std::string(given) + " " + key + " " + std::string(entry.phrases);
    }
    // Without a match, the search is the treatment plus "hospital".
    return std::string(given) + " hospital";
}

std::vector<Json> local_candidates(const emergency::EmergencyIndex* index,
                                   std::string_view treatment, std::size_t k) {
    // No index means no local candidates; a failing search is logged and also yields none.
    if (index == nullptr) return {};
    try {
        return index->search(hospital_query(treatment), k, "hospital");
    } catch (const std::exception& error) {
        log_warning("local hospital lookup failed for '" + std::string(treatment) +
                    "': " + error.what());
        return {};
    }
}

std::vector<std::string> facility_names_from_news(const std::vector<Json>& news,
                                                  std::size_t limit) {
    // A run of one to four capitalised words followed by an institution noun.
    static const Regex facility(
        R"(\b((?:[A-Z][\w'\-]+\s+){1,4}(?:Hospital|Health|Medical Cent(?:er|re)|Clinic|Institute|Cancer Cent(?:er|re)|Medical School|Infirmary))\b)");
    static const Regex institutional_word(
        R"(\b(?:hospital|health|medical|clinic|center|centre|institute|infirmary|cancer|university|children's|childrens|memorial|general|regional|healthcare)\b)",
        Regex::Case::Insensitive);
    static const Regex spaces(R"(\s+)");
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const Json& article : news) {
        const std::string title = text_of(article, "title");
        for (const std::vector<TextSpan>& match : facility.find_all_groups(title)) {
            // The limit is checked before each match, so at most `limit` names are returned.
            if (names.size() >= limit) return names;
            std::string name = spaces.replace(
                std::string_view(title).substr(match[1].begin, match[1].end - match[1].begin), " ");
            // Leading and trailing spaces, apostrophes and hyphens are trimmed from the collapsed
            // name.
            const std::size_t first = name.find_first_not_of(" '-");
            const std::size_t last = name.find_last_not_of(" '-");
            name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
            // Names under six characters or without an institutional word are dropped, as are
            // repeats by normalised name.
            if (utf8_length(name) < 6 || institutional_word.find_all(name).empty()) continue;
            if (!seen.insert(normalise_name(name)).second) continue;
            names.push_back(std::move(name));
        }
    }
    return names;
}

Mentions count_mentions(std::string_view name, const std::vector<Json>& news) {
    Mentions mentions;
    const std::vector<std::string> variants = name_variants(name);
    if (variants.empty()) return mentions;
    for (const Json& article : news) {
        // Titles are normalised the same way as the variants, so matching is a plain substring
        // search that ignores case and punctuation.
        const std::string title = normalise_name(text_of(article, "title"));
        if (title.empty()) continue;
        const bool named = std::any_of(variants.begin(), variants.end(), [&](const std::string& v) {
            return title.find(v) != std::string::npos;
        });
        if (named) mentions.items.push_back(article);
    }
    mentions.count = mentions.items.size();
    return mentions;
}

double score_hospital(std::int64_t publications, std::int64_t news, bool local,
                      std::size_t service_lines) {
    // Publications weigh most, on a log scale so large counts level off, and negative counts count
    // as 0: 9 publications, 3 articles, a local match and 2 service lines give 30 * ln(10) + 10 *
    // ln(4) + 12 + 6 = 100.94.
    const double score =
        30 * std::log1p(static_cast<double>(std::max<std::int64_t>(0, publications))) +
        10 * std::log1p(static_cast<double>(std::max<std::int64_t>(0, news))) + (local ? 12 : 0) +
        3 * static_cast<double>(service_lines);
    return round_decimal(score, 2);
}

std::vector<Json> rank_hospitals(const std::vector<Json>& rows, std::size_t per_treatment) {
    std::vector<std::pair<std::string, Json>> merged;  // normalised name, row; first seen first
    for (const Json& row : rows) {
        const std::string key = normalise_name(text_of(row, "name"));
        // Rows without a usable name are dropped.
        if (key.empty()) continue;
        auto found = std::find_if(merged.begin(), merged.end(),
                                  [&key](const auto& entry) { return entry.first == key; });
        if (found == merged.end()) {
            merged.emplace_back(key, merge_start(row));
            found = std::prev(merged.end());
        }
        merge_into(found->second, row);
    }
    std::vector<std::pair<std::string, Json>> ranked;
    for (auto& [key, row] : merged) {
        const std::int64_t publications = count_of(row, "pub_count");
        const std::int64_t news = count_of(row, "news_count");
        // A directory hit with nothing written behind it is no sign the treatment is offered.
        if (publications <= 0 && news <= 0) continue;
        row["score"] = score_hospital(publications, news, flag_of(row, "local_match"),
                                      service_line_count(row));
        Json& headlines = row["headlines"];
        // Only the first HEADLINES_PER_FACILITY headlines of the merged row are kept.
        if (headlines.size() > HEADLINES_PER_FACILITY) {
            headlines.erase(headlines.begin() + HEADLINES_PER_FACILITY, headlines.end());
        }
        ranked.emplace_back(key, std::move(row));
    }
    // Higher score first; equal scores fall back to the normalised name in ascending order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        const double sa = a.second["score"].template get<double>();
        const double sb = b.second["score"].template get<double>();
        if (sa != sb) return sa > sb;
        return a.first < b.first;
    });
    std::vector<Json> best;
    for (auto& [key, row] : ranked) {
        // At most per_treatment rows are returned.
        if (best.size() == per_treatment) break;
        best.push_back(std::move(row));
    }
    return best;
}

std::vector<HospitalTask> hospital_tasks(ResearchClient& client,
                                         const emergency::EmergencyIndex* index,
                                         std::string_view treatment) {
    // One news request per treatment fits the deadline; one per facility would not.
    std::vector<Json> window;
    try {
        // The request asks for NEWS_WINDOW_ARTICLES articles; a failure leaves the window empty,
        // so only index candidates remain, with no news mentions.
        window = client.news_search(treatment, static_cast<int>(NEWS_WINDOW_ARTICLES));
    } catch (const std::exception& error) {
        log_info(std::string("news window unavailable: ") + error.what());
    }
    // Every task of this treatment shares one read-only copy of the articles.
    const auto articles = std::make_shared<const std::vector<Json>>(std::move(window));
    std::vector<HospitalTask> tasks;
    std::set<std::string> seen;
    // Index candidates come first, so when a news name repeats one of them by lower-cased name,
    // the index task is kept.
    for (Json& record : local_candidates(index, treatment)) {
        const std::string name(trim(text_of(record, "name")));
        if (name.empty() || !seen.insert(to_lower(name)).second) continue;
        tasks.push_back({.treatment = std::string(treatment),
                         .hospital = name,
                         .local = std::move(record),
                         .articles = articles});
    }
    // Facilities named in headlines become tasks without a local record, unless already seen.
    for (std::string& name : facility_names_from_news(*articles)) {
        if (!seen.insert(to_lower(name)).second) continue;
        tasks.push_back({.treatment = std::string(treatment),
                         .hospital = std::move(name),
                         .local = Json::object(),
                         .articles = articles});
    }
    return tasks;
}

Json hospital_row(const HospitalTask& task, ResearchClient& client) {
    // A task counts as local only when its record is a non-empty object.
    const bool local = task.local.is_object() && !task.local.empty();
    std::string name(trim(text_of(task.local, "name")));
    if (name.empty()) name = task.hospital;
    // The affiliation count is asked with the task's hospital name, while mentions are counted for
    // the row's name, which prefers the local record's name.
    const std::int64_t publications = client.publication_count(task.treatment, task.hospital);
    const Mentions mentions = task.articles ? count_mentions(name, *task.articles) : Mentions{};
    Json headlines = Json::array();
    for (const Json& article : mentions.items) {
        if (headlines.size() == HEADLINES_PER_FACILITY) break;
        headlines.push_back(headline(article));
    }
    Json row = {{"name", name},
                {"treatment", task.treatment},
                {"pub_count", publications},
                {"news_count", mentions.count},
                {"headlines", std::move(headlines)},
                {"local_match", local}};
    // Each record field is copied from a local record when present and not null; otherwise it is
    // an empty string, so every row has the same keys.
    for (const char* field : RECORD_FIELDS) {
        const auto value = local ? task.local.find(field) : task.local.end();
        row[field] = local && value != task.local.end() && !value->is_null() ? *value : Json("");
    }
    const auto lines = local ? task.local.find("service_lines") : task.local.end();
    // service_lines is always an array, empty unless the local record holds one.
    row["service_lines"] =
        local && lines != task.local.end() && lines->is_array() ? *lines : Json::array();
    return row;
}

Handler hospital_handler(std::shared_ptr<ResearchClient> client) {
    // The handler captures the shared client, keeping it alive for as long as the pool holds the
    // handler.
    return [client = std::move(client)](const std::any& payload,
                                        const std::atomic<bool>& cancel) -> std::any {
        // The affiliation count cannot be cancelled mid-transfer, so a task picked up after its
        // batch gave up must not start one.
        if (cancel.load()) throw std::runtime_error("cancelled");
        return hospital_row(std::any_cast<const HospitalTask&>(payload), *client);
    };
}

namespace {

constexpr std::size_t AUDIT_REASON_CHARS = 200;

// Entries of `fields` are merged into a record that carries the run id and event name; a field of
// the same name would replace them.
void audit_event(AuditSink* audit, const std::string& run_id, const char* event, Json fields) {
    if (audit == nullptr) return;
    Json record = {{"corr", run_id}, {"event", event}};
    for (auto& [key, value] : fields.items()) record[key] = std::move(value);
    audit->emit(std::move(record));
}

std::vector<Json> facility_rows(WorkerPool& pool, const std::shared_ptr<ResearchClient>& client,
                                std::vector<HospitalTask> tasks, const std::string& run_id,
                                const FacilityStageOptions& options) {
    std::vector<std::any> payloads;
    // Tasks are moved into type-erased payloads for the pool; hospital_row reads them back as
    // HospitalTask.
    for (HospitalTask& task : tasks) payloads.emplace_back(std::move(task));
    const BatchOutcome outcome =
        pool.run_batch("hospital", hospital_handler(client), std::move(payloads), run_id,
                       {.retries = options.retries,
                        .backoff_s = options.backoff_s,
                        .ttl_ms = options.ttl_ms,
                        .deadline_s = options.deadline_s,
                        .priority = HOSPITAL_TASK_PRIORITY});
    std::vector<Json> rows;
    // Only values holding a Json are kept; any other value in the batch outcome is skipped.
    for (const std::any& value : outcome.values) {
        if (const Json* row = std::any_cast<Json>(&value)) rows.push_back(*row);
    }
    return rows;
}

std::vector<Json> blocks_of(WorkerPool& pool, const std::shared_ptr<ResearchClient>& client,
                            const emergency::EmergencyIndex* index, const std::vector<Json>& ranked,
                            std::string_view intervention, const std::string& run_id,
                            AuditSink* audit, const FacilityStageOptions& options) {
    const std::vector<std::string> treatments =
        derive_treatments(ranked, options.treatments, intervention);
    if (treatments.empty()) return {};
    // The start event lists the derived treatments; no event is written when there are none.
    audit_event(audit, run_id, "hospitals.start", {{"treatments", treatments}});
    std::vector<Json> blocks;
    std::size_t facilities = 0;
    for (const std::string& treatment : treatments) {
        std::vector<HospitalTask> tasks = hospital_tasks(*client, index, treatment);
        // A treatment with no candidates, or with no ranked survivors, adds no block.
        if (tasks.empty()) continue;
        std::vector<Json> best = rank_hospitals(
            facility_rows(pool, client, std::move(tasks), run_id, options), options.per_treatment);
        if (best.empty()) continue;
        // The total counted here is reported in the done event.
        facilities += best.size();
        blocks.push_back({{"treatment", treatment}, {"hospitals", std::move(best)}});
    }
    audit_event(audit, run_id, "hospitals.done",
                {{"n_blocks", blocks.size()}, {"n_hospitals", facilities}});
    return blocks;
}

std::vector<Json> stage_failed(AuditSink* audit, const std::string& run_id,
                               const std::string& message) {
    log_warning("hospital stage skipped: " + message);
    // The reason is cut to AUDIT_REASON_CHARS characters before it is recorded.
    audit_event(audit, run_id, "hospitals.failed",
                {{"reason", std::string(utf8_first_chars(message, AUDIT_REASON_CHARS))}});
    return {};
}

}  // namespace

std::vector<Json> hospital_blocks(WorkerPool& pool, const std::shared_ptr<ResearchClient>& client,
                                  const emergency::EmergencyIndex* index,
                                  const std::vector<Json>& ranked, std::string_view intervention,
                                  const std::string& run_id, AuditSink* audit,
                                  const FacilityStageOptions& options) {
    // A disabled stage, a missing index or a missing client gives no blocks and writes no audit
    // events.
    if (!options.enabled || index == nullptr || !client) return {};
    // The blocks only add to an answer that already stands, so nothing here may end the run.
    try {
        return blocks_of(pool, client, index, ranked, intervention, run_id, audit, options);
    } catch (const std::exception& error) {
        return stage_failed(audit, run_id, error.what());
    } catch (...) {
        return stage_failed(audit, run_id, "non-standard exception");
    }
}

}  // namespace calvadi::research
