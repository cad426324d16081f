/*
 * Queries four public sources and turns their answers into flat JSON records tagged by "kind":
 * PubMed through its E-utilities, Europe PMC, ClinicalTrials.gov and the GDELT news index. Every
 * search takes its fetch function from the caller, builds the URL with url_with and checks the
 * answer with read_json. Any failure is logged by failed and returned as a SourceResult that holds
 * an error and no records. The helpers read missing or mistyped fields as empty, so a partial
 * answer gives records with blank fields rather than an error. PubMed needs two requests: a search
 * for ids, then a summary for those ids.
 */
#include "research/adapters.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

namespace calvadi::research {
namespace {

// Cap on the authors kept for each PubMed paper; later names are dropped.
constexpr std::size_t PUBMED_AUTHORS = 4;
// Cap on the conditions, and separately on the interventions, listed for each trial.
constexpr std::size_t TRIAL_LIST_ITEMS = 4;
// Upper bound on the news items requested; gdelt_news clamps k into the range 1 to this.
constexpr int MOST_NEWS = 50;

using Params = std::vector<std::pair<std::string, std::string>>;

// Only values are escaped; names are written as given. For example, path "/studies" with
// {{"pageSize","5"},{"query.cond","x"}} appends "/studies?pageSize=5&query.cond=x" to the base.
std::string url_with(const std::string& base, std::string_view path, const Params& params) {
    std::string url = base + std::string(path);
    char separator = '?';
    for (const auto& [name, value] : params) {
        url += separator + name + "=" + http::escape_url_component(value);
        separator = '&';
    }
    return url;
}

// The services send counts, ids and years sometimes as text, sometimes as numbers.
std::string text_of(const Json& object, std::string_view key) {
    // Strings come back trimmed and numbers as their JSON text, so 2021 becomes "2021". Booleans,
    // objects, null and absent keys give an empty string.
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    if (found == object.end()) return {};
    if (found->is_string()) return std::string(trim(found->get_ref<const std::string&>()));
    if (found->is_number()) return found->dump();
    return {};
}

// Returns a shared null value instead of throwing. Chains such as member(member(x, "a"), "b") are
// therefore harmless, and a range-for over a missing member visits nothing.
const Json& member(const Json& object, std::string_view key) {
    static const Json NOTHING;
    if (!object.is_object()) return NOTHING;
    const auto found = object.find(key);
    return found == object.end() ? NOTHING : *found;
}

// A single string becomes a one-item list; in an array, any item that is not a string is skipped.
std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> texts;
    if (list.is_string()) texts.push_back(list.get<std::string>());
    if (!list.is_array()) return texts;
    for (const Json& item : list) {
        if (item.is_string()) texts.push_back(item.get<std::string>());
    }
    return texts;
}

// The body as JSON, or why it is not the answer asked for. Bytes that are not UTF-8 are
// replaced rather than failing the whole answer.
std::string read_json(const http::Response& response, Json& body) {
    // The checks run from transport to content: timeout, transport error, a status outside 200 to
    // 299, an unparsable body, then a body that is not an object. An empty return means body holds
    // the answer.
    if (response.timed_out) return "timeout";
    if (!response.ok()) return response.error;
    if (response.status < 200 || response.status > 299) {
        return "HTTP " + std::to_string(response.status);
    }
    // Parsing with exceptions off yields a discarded value on bad input instead of throwing.
    body = Json::parse(replace_invalid_utf8(response.body), nullptr, false);
    if (body.is_discarded()) return "malformed JSON";
    if (!body.is_object()) return "unexpected JSON";
    return {};
}

// A PMID wins over a DOI; with neither, the URL is empty.
std::string paper_url(const std::string& pmid, const std::string& doi) {
    if (!pmid.empty()) return "https://pubmed.ncbi.nlm.nih.gov/" + pmid + "/";
    if (!doi.empty()) return "https://doi.org/" + doi;
    return {};
}

Json paper(std::string_view source, std::string title, std::string authors, std::string journal,
           std::string year, std::string pmid, std::string doi, std::string abstract,
           const std::vector<std::string>& publication_types) {
    // Built before the moves below, which empty pmid and doi.
    std::string url = paper_url(pmid, doi);
    return Json{{"kind", "research_paper"},
                {"source", source},
                {"title", std::move(title)},
                {"authors", std::move(authors)},
                {"journal", std::move(journal)},
                {"year", std::move(year)},
                {"pmid", std::move(pmid)},
                {"doi", std::move(doi)},
                {"abstract", std::move(abstract)},
                {"url", std::move(url)},
                {"evidence", evidence_label(publication_types)}};
}

// A blank contact is replaced, so the email parameter is never empty.
std::string contact_or_placeholder(std::string_view contact) {
    return std::string(trim(contact).empty() ? NCBI_PLACEHOLDER_EMAIL : trim(contact));
}

// retmax is taken as text so a caller can pass "0" and ask for a count only.
Params ncbi_params(std::string term, std::string retmax, std::string_view contact) {
    return {{"db", "pubmed"},     {"term", std::move(term)}, {"retmax", std::move(retmax)},
            {"retmode", "json"},  {"tool", "calvadi"},       {"email", contact_or_placeholder(contact)}};
}

// Logs the adapter's name with the error; the caller gets the error text and an empty record list.
SourceResult failed(std::string_view adapter, std::string error) {
    log_warning(std::string(adapter) + " failed: " + error);
    return {.records = {}, .error = std::move(error)};
}

Json pubmed_paper(const std::string& pmid, const Json& summary) {
    std::vector<std::string> authors;
    for (const Json& author : member(summary, "authors")) {
        // The cap counts kept names, so authors without a name do not use up the four places.
        if (authors.size() == PUBMED_AUTHORS) break;
        if (std::string name = text_of(author, "name"); !name.empty()) authors.push_back(name);
    }
    std::string journal = text_of(summary, "fulljournalname");
    // Falls back to the short source name when the full journal name is missing.
    if (journal.empty()) journal = text_of(summary, "source");
    std::string doi;
    // Takes the first article id whose type is "doi".
    for (const Json& id : member(summary, "articleids")) {
        if (text_of(id, "idtype") == "doi") {
            doi = text_of(id, "value");
            break;
        }
    }
    // The year is the first four characters of the publication date, so "2019 Mar 5" gives "2019".
    // Summaries carry no abstract, so the abstract is left empty.
    return paper("pubmed", text_of(summary, "title"), join(authors, ", "), std::move(journal),
                 std::string(utf8_first_chars(text_of(summary, "pubdate"), 4)), pmid,
                 std::move(doi), "", texts_of(member(summary, "pubtype")));
}

// With an empty key each item is read as a string; otherwise the item's key member is read. At
// most four non-empty names are kept, joined with ", ".
std::string first_names(const Json& list, std::string_view key) {
    std::vector<std::string> names;
    for (const Json& item : list) {
        if (names.size() == TRIAL_LIST_ITEMS) break;
        std::string name = key.empty() ? (item.is_string() ? std::string(trim(item.get<std::string>())) : "")
                                       : text_of(item, key);
        if (!name.empty()) names.push_back(std::move(name));
    }
    return join(names, ", ");
}

Json trial(const Json& study) {
    const Json& protocol = member(study, "protocolSection");
    const Json& identification = member(protocol, "identificationModule");
    const std::string nct_id = text_of(identification, "nctId");
    const std::string status = text_of(member(protocol, "statusModule"), "overallStatus");
    const std::vector<std::string> phases =
        texts_of(member(member(protocol, "designModule"), "phases"));
    // Phases ["PHASE2","PHASE3"] with status "RECRUITING" give the phase "PHASE2, PHASE3" and the
    // evidence "trial-phase2/phase3 (recruiting)". With no phases, the phase is "N/A" and the
    // evidence starts "trial-n/a".
    const std::string evidence_phases = phases.empty() ? "n/a" : to_lower(join(phases, "/"));
    return Json{
        {"kind", "clinical_trial"},
        {"source", "clinicaltrials"},
        {"title", text_of(identification, "briefTitle")},
        {"nct_id", nct_id},
        {"phase", phases.empty() ? std::string("N/A") : join(phases, ", ")},
        {"status", status},
        {"conditions", first_names(member(member(protocol, "conditionsModule"), "conditions"), "")},
        {"interventions",
         first_names(member(member(protocol, "armsInterventionsModule"), "interventions"), "name")},
        {"url", nct_id.empty() ? std::string() : "https://clinicaltrials.gov/study/" + nct_id},
        {"evidence", "trial-" + evidence_phases + " (" + to_lower(status) + ")"}};
}

// Markup Europe PMC puts in abstracts; anything else in angle brackets is text.
bool known_tag(std::string_view name) {
    static constexpr std::array<std::string_view, 18> TAGS = {
        "h1", "h2", "h3", "h4", "h5", "h6", "p",   "br",  "i",
        "b",  "em", "strong", "sub", "sup", "u", "span", "div", "italic"};
    // Names are lower-cased before the lookup, so "<H4>" counts as known too.
    return std::find(TAGS.begin(), TAGS.end(), to_lower(name)) != TAGS.end();
}

// The length of a known tag starting at `at` ("<h4>", "</i>", "<br/>", "<span class=x>"); 0 when
// the "<" there starts none.
std::size_t tag_length(std::string_view text, std::size_t at) {
    // For "<span class=x>" at 0, the name is "span", the next angle bracket is the ">" at 13, and
    // the rest " class=x" starts with a blank, so the length is 14.
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '/') ++i;
    const std::size_t name_start = i;
    while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    if (!known_tag(text.substr(name_start, i - name_start))) return 0;
    const std::size_t close = text.find_first_of("<>", i);
    // A "<" before any ">" means this one opened no tag, as in "<b <i>", so the "<" is kept as
    // text.
    if (close == std::string_view::npos || text[close] != '>') return 0;
    const std::string_view rest = text.substr(i, close - i);
    // The name must end the tag or be followed by a blank or "/", so "<b-x>" is kept as text.
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '/') return 0;
    return close + 1 - at;
}

}  // namespace

// The types are joined and lower-cased, so matching is by substring; ["Journal Article", "Review"]
// gives "review". Order matters: "systematic review" is tested before plain "review", and a paper
// listing both a trial type and a review type is labelled a trial.
std::string evidence_label(const std::vector<std::string>& publication_types) {
    const std::string text = to_lower(join(publication_types, " "));
    const auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
    if (has("meta-analysis") || has("systematic review")) return "meta-analysis";
    if (has("randomized controlled trial")) return "randomized-controlled-trial";
    if (has("review")) return "review";
    if (has("case report")) return "case-report";
    if (has("preprint")) return "preprint";
    return "article";
}

std::string clean_abstract(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '<') {
            if (const std::size_t length = tag_length(text, i); length > 0) {
                plain += ' ';  // "<h4>Methods</h4>We" must not run words together
                i += length;
                continue;
            }
        }
        const char c = text[i++];
        // Each white-space byte becomes a blank so that the pass below can collapse the runs.
        plain += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
    }
    std::string collapsed;
    // Splitting on blanks and skipping empty pieces collapses the runs; " Methods We  ran" becomes
    // "Methods We ran".
    for (const std::string_view word : split(plain, " ")) {
        const std::string_view trimmed = trim(word);
        if (trimmed.empty()) continue;
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += trimmed;
    }
    return std::string(utf8_first_chars(collapsed, ABSTRACT_CHARS));
}

SourceResult pubmed_search(const Fetch& fetch, const std::string& base, std::string_view query,
                           int k, std::string_view contact) {
    Json found;
    std::string error = read_json(
        fetch(url_with(base, "/esearch.fcgi",
                       ncbi_params(std::string(query), std::to_string(k), contact))),
        found);
    if (!error.empty()) return failed("pubmed_search", std::move(error));
    // Ids may arrive as numbers or as strings; anything else is skipped.
    const std::vector<std::string> ids = [&] {
        std::vector<std::string> list;
        for (const Json& id : member(member(found, "esearchresult"), "idlist")) {
            std::string text = id.is_number() ? id.dump() : id.is_string() ? id.get<std::string>() : "";
            if (!text.empty()) list.push_back(std::move(text));
        }
        return list;
    }();
    // No hits is not an error: the result is empty and no summary request is made.
    if (ids.empty()) return {};

    const Params params = {{"db", "pubmed"},   {"id", join(ids, ",")},
                           {"retmode", "json"}, {"tool", "calvadi"},
                           {"email", contact_or_placeholder(contact)}};
    Json summaries;
    error = read_json(fetch(url_with(base, "/esummary.fcgi", params)), summaries);
    if (!error.empty()) return failed("pubmed_search", std::move(error));
    SourceResult result;
    const Json& by_id = member(summaries, "result");  // keyed by PMID, with "uids" beside them
    // Records follow the search order, and ids without a summary object are skipped.
    for (const std::string& id : ids) {
        if (const Json& summary = member(by_id, id); summary.is_object()) {
            result.records.push_back(pubmed_paper(id, summary));
        }
    }
    return result;
}

SourceResult europepmc_search(const Fetch& fetch, const std::string& base, std::string_view query,
                              int k) {
    Json found;
    std::string error = read_json(fetch(url_with(base, "/search",
                                                 {{"query", std::string(query)},
                                                  {"format", "json"},
                                                  {"pageSize", std::to_string(k)},
                                                  {"resultType", "core"}})),
                                  found);
    if (!error.empty()) return failed("europepmc_search", std::move(error));
    SourceResult result;
    for (const Json& entry : member(member(found, "resultList"), "result")) {
        // The service may send more entries than asked for, so records stop at k.
        // cmp_greater_equal compares the unsigned size with int k without sign conversion, so a k
        // of 0 or less gives no records.
        if (std::cmp_greater_equal(result.records.size(), k)) break;
        if (!entry.is_object()) continue;
        std::string journal = text_of(member(member(entry, "journalInfo"), "journal"), "title");
        if (journal.empty()) journal = text_of(entry, "journalTitle");
        const Json& type_list = member(entry, "pubTypeList");
        // Publication types may sit under pubTypeList or directly on the entry.
        const std::vector<std::string> types = type_list.is_object()
                                                   ? texts_of(member(type_list, "pubType"))
                                                   : texts_of(member(entry, "pubType"));
        result.records.push_back(paper("europepmc", text_of(entry, "title"),
                                       text_of(entry, "authorString"), std::move(journal),
                                       text_of(entry, "pubYear"), text_of(entry, "pmid"),
                                       text_of(entry, "doi"),
                                       clean_abstract(text_of(entry, "abstractText")), types));
    }
    return result;
}

SourceResult trials_search(const Fetch& fetch, const std::string& base,
                           std::string_view condition, std::string_view intervention, int k) {
    Params params = {{"query.cond", std::string(condition)}, {"pageSize", std::to_string(k)}};
    // The intervention filter is added only when the intervention is not blank.
    if (!trim(intervention).empty()) params.push_back({"query.intr", std::string(intervention)});
    Json found;
    std::string error = read_json(fetch(url_with(base, "/studies", params)), found);
    if (!error.empty()) return failed("trials_search", std::move(error));
    SourceResult result;
    for (const Json& study : member(found, "studies")) {
        if (std::cmp_greater_equal(result.records.size(), k)) break;
        if (study.is_object()) result.records.push_back(trial(study));
    }
    return result;
}

SourceResult gdelt_news(const Fetch& fetch, const std::string& base, std::string_view query,
                        int k) {
    // A k of 0 becomes 1, and 200 becomes 50.
    k = std::clamp(k, 1, MOST_NEWS);
    const http::Response response = fetch(url_with(base, "",
                                                   {{"query", std::string(query)},
                                                    {"mode", "artlist"},
                                                    {"format", "json"},
                                                    {"maxrecords", std::to_string(k)},
                                                    {"sort", "hybridrel"}}));
    if (response.ok()) {
        // The index answers rate limits and query errors in plain text, whatever the status.
        const Json probe = Json::parse(replace_invalid_utf8(response.body), nullptr, false);
        if (probe.is_discarded()) {
            log_info("gdelt_news: the news index answered in plain text (HTTP " +
                     std::to_string(response.status) + "); no items");
            return {};
        }
    }
    Json found;
    std::string error = read_json(response, found);
    if (!error.empty()) return failed("gdelt_news", std::move(error));
    SourceResult result;
    for (const Json& article : member(found, "articles")) {
        if (std::cmp_greater_equal(result.records.size(), k)) break;
        std::string url = text_of(article, "url");
        // Articles without a URL are skipped and do not count toward k.
        if (url.empty()) continue;
        result.records.push_back(Json{{"kind", "news"},
                                      {"source", "gdelt"},
                                      {"title", text_of(article, "title")},
                                      {"url", std::move(url)},
                                      {"domain", text_of(article, "domain")},
                                      {"date", text_of(article, "seendate")},
                                      {"country", text_of(article, "sourcecountry")},
                                      {"language", text_of(article, "language")}});
    }
    return result;
}

CountResult pubmed_affiliation_count(const Fetch& fetch, const std::string& base,
                                     std::string_view query, std::string_view affiliation,
                                     std::string_view contact) {
    std::string place(trim(affiliation));
    // Double quotes are removed so the place cannot close the quoted phrase early.
    std::erase(place, '"');
    // A blank place or query gives the default result without any request.
    if (place.empty() || trim(query).empty()) return {};
    // Query "burns" with affiliation "Osaka" gives (burns) AND "Osaka"[AD].
    const std::string term = "(" + std::string(query) + ") AND \"" + place + "\"[AD]";
    Json found;
    std::string error =
        read_json(fetch(url_with(base, "/esearch.fcgi", ncbi_params(term, "0", contact))), found);
    if (!error.empty()) {
        log_warning("pubmed_affiliation_count failed: " + error);
        return {.count = 0, .error = std::move(error)};
    }
    // A missing or unparsable count reads as 0.
    return {.count = parse_whole_number(text_of(member(found, "esearchresult"), "count")).value_or(0),
            .error = {}};
}

}  // namespace calvadi::research
