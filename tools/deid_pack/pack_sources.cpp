// Readers for each source file's own layout. Names keep their population share so packs can be
// cut to the names that cover most people; the other lists are taken whole.
#include "tools/deid_pack/pack_sources.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "base/csv.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/text.h"

namespace calvadi::deid_pack {
namespace fs = std::filesystem;
using json::Json;

namespace {

// Builds the path as the sources folder joined with the list's relative file, and throws
// std::runtime_error naming that full path when read_file returns no text. Every reader below goes
// through here, so a missing source stops the whole run instead of yielding an empty list.
std::string read_text(const fs::path& sources, const fs::path& file) {
    std::optional<std::string> text = read_file(sources / file);
    if (!text) throw std::runtime_error("cannot read source " + (sources / file).string());
    return std::move(*text);
}

// The lenient parser reports bad syntax as std::invalid_argument, which is rethrown as
// std::runtime_error naming the relative file. A document that parses but lacks an expected key or
// type fails later, in read_sources.
Json read_json(const fs::path& sources, const fs::path& file) {
    try {
        return json::parse_lenient(read_text(sources, file));
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error("malformed source " + file.string() + ": " + e.what());
    }
}

// Each line is trimmed first, so indented comments and blank lines of spaces are dropped too. Only
// whole-line comments count: a '#' after a word stays in the entry.
std::vector<std::string> read_lines(const fs::path& sources, const fs::path& file) {
    std::vector<std::string> lines;
    const std::string text = read_text(sources, file);
    for (std::string_view line : split(text, "\n")) {
        line = trim(line);
        if (!line.empty() && line.front() != '#') lines.emplace_back(line);
    }
    return lines;
}

// Each byte of 0x80 or above becomes a two-byte sequence built from its top two bits and its low
// six. For example, 0xE9 gives 0xC3 0xA9. Bytes below 0x80 pass through unchanged.
std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Lists start unordered with score 1, and only the name readers set ordered.
SourceList make_list(NameCategory category, std::vector<fs::path> files) {
    SourceList list;
    list.category = category;
    list.files = std::move(files);
    return list;
}

// The sort is stable and descending by share, so equal shares keep their read order. For first
// names that order is alphabetical from the births map, and the census-only names at share 0 end
// up last.
void sort_by_share(SourceList& list) {
    std::stable_sort(list.entries.begin(), list.entries.end(),
                     [](const SourceEntry& a, const SourceEntry& b) { return a.share > b.share; });
}

// Census 1990 surnames (fixed width: NAME, percent, cumulative percent, rank), completed by the
// 2010 top 1,000 for names the older list lacks.
SourceList surnames(const fs::path& sources) {
    SourceList list = make_list(NameCategory::Surname,
                                {"names/census1990_dist.all.last", "names/census2010_surnames_top1000.csv"});
    list.ordered = true;
    // Holds the lower-cased 1990 names so that the 2010 rows for the same name, in any letter
    // case, are skipped. Only its keys are looked up.
    std::map<std::string, double> seen;
    const std::string census_1990 = read_text(sources, list.files[0]);
    for (std::string_view line : split(census_1990, "\n")) {
        // The fixed-width columns are padded with runs of spaces, so splitting on one space leaves
        // empty pieces, which are dropped. A line without exactly four fields, such as a blank
        // one, is skipped. A four-field line whose percent does not parse throws.
        const std::vector<std::string_view> parts = split(trim(line), " ");
        std::vector<std::string_view> fields;
        for (std::string_view p : parts) if (!p.empty()) fields.push_back(p);
        if (fields.size() != 4) continue;
        const std::optional<double> percent = parse_decimal_number(fields[1]);
        if (!percent) throw std::runtime_error("bad surname line: " + std::string(line));
        // Percent becomes a fraction: 1.006 gives a share of 0.01006.
        seen[to_lower(fields[0])] = *percent / 100;
        list.entries.push_back({std::string(fields[0]), *percent / 100});
    }
    const std::string text = read_text(sources, list.files[1]);
    // Anything before the "SURNAME," header is cut off before CSV parsing, so the column lookups
    // see the header as the first row.
    const std::size_t header = text.find("SURNAME,");
    if (header == std::string::npos) throw std::runtime_error("no header in the 2010 surnames");
    const CsvTable table = parse_csv(std::string_view(text).substr(header));
    const std::size_t name = table.column("SURNAME");
    const std::size_t per_100k = table.column("PROPORTION PER 100,000 POPULATION");
    for (const auto& row : table.rows) {
        // Unlike the 1990 list, a 2010 row whose proportion does not parse is skipped silently. A
        // parsed one is scaled from per 100,000, so 828.19 gives 0.0082819.
        if (row[name].empty() || seen.contains(to_lower(row[name]))) continue;
        const std::optional<double> p = parse_decimal_number(row[per_100k]);
        if (p) list.entries.push_back({row[name], *p / 100000});
    }
    // Sorting after both files are read interleaves the 2010 additions with the 1990 names by
    // share.
    sort_by_share(list);
    return list;
}

// SSA births 1880-2024 summed over both sexes, completed by the Census 1990 first names.
SourceList first_names(const fs::path& sources) {
    SourceList list = make_list(NameCategory::FirstName, {"names/ssa_1880_2024_totals.csv",
                                                          "names/census1990_dist.female.first",
                                                          "names/census1990_dist.male.first"});
    list.ordered = true;
    const CsvTable table = parse_csv(read_text(sources, list.files[0]));
    const std::size_t name = table.column("name");
    const std::size_t count = table.column("total_count");
    // Keyed by the lower-cased name, so rows for the same name under both sexes add into one
    // count. The total sums every row, giving shares over all recorded births.
    std::map<std::string, double> births;
    double total = 0;
    for (const auto& row : table.rows) {
        const std::optional<std::int64_t> n = parse_whole_number(row[count]);
        if (!n) throw std::runtime_error("bad SSA count for " + row[name]);
        births[to_lower(row[name])] += static_cast<double>(*n);
        total += static_cast<double>(*n);
    }
    // The entries take the map's lower-cased keys, not the CSV's spelling, in alphabetical order.
    for (const auto& [n, b] : births) list.entries.push_back({n, b / total});
    // Starts at 1 because files[0] is the SSA table just read; the rest are the two census
    // first-name files.
    for (std::size_t f = 1; f < list.files.size(); ++f) {
        const std::string text = read_text(sources, list.files[f]);
        for (std::string_view line : split(text, "\n")) {
            // Keeps the first space-separated word of the trimmed line. When there is no space,
            // find gives npos and the whole line is kept.
            const std::string_view word = trim(line).substr(0, trim(line).find(' '));
            // Writing 0 into births marks a census name as taken. A name in both the female and
            // the male file is then added once, and a name already in the SSA table is not added
            // at all.
            if (!word.empty() && !births.contains(to_lower(word))) {
                births[to_lower(word)] = 0;
                list.entries.push_back({std::string(word), 0});
            }
        }
    }
    sort_by_share(list);
    return list;
}

// A gazetteer place name without its legal type: "Abbeville city" -> "Abbeville",
// "Nashville-Davidson metropolitan government (balance)" -> "Nashville-Davidson".
std::string place_name(std::string_view name) {
    std::vector<std::string_view> words;
    for (std::string_view w : split(name, " ")) if (!w.empty()) words.push_back(w);
    // Keeps at least one word, so a single-word name is never emptied even when it is lower-case
    // or "CDP". Stripping stops at the first trailing word that starts with something other than a
    // lower-case letter or '('.
    while (words.size() > 1) {
        const std::string_view last = words.back();
        const bool legal_type = last == "CDP" || last.front() == '(' ||
                                (last.front() >= 'a' && last.front() <= 'z');
        if (!legal_type) break;
        words.pop_back();
    }
    std::string out;
    // Rejoins the kept words with single spaces, whatever spacing the source had.
    for (std::string_view w : words) out += (out.empty() ? "" : " ") + std::string(w);
    return out;
}

SourceList places(const fs::path& sources) {
    SourceList list = make_list(NameCategory::Place, {"geo/census2010_places_national.tsv",
                                                      "geo/census2017_counties_national.psv",
                                                      "names/geonames_world-cities.csv",
                                                      "names/added_places.txt"});
    // This gazetteer is read as Latin-1 and converted before tab-separated parsing. The other
    // files are parsed as read.
    const CsvTable us_places = parse_csv(latin1_to_utf8(read_text(sources, list.files[0])), '\t');
    const std::size_t name = us_places.column("NAME");
    for (const auto& row : us_places.rows) list.entries.push_back({place_name(row[name])});

    // The county file is split on '|' and uses its fourth field; lines with fewer fields, such as
    // blank ones, are skipped. Each county is kept whole and, for the first matching suffix, also
    // without it, so "Orange County" adds "Orange" too.
    const std::string text = read_text(sources, list.files[1]);
    for (std::string_view line : split(text, "\n")) {
        const std::vector<std::string_view> fields = split(trim(line), "|");
        if (fields.size() < 4) continue;
        const std::string county(fields[3]);
        list.entries.push_back({county});
        for (const std::string_view kind : {" County", " Parish", " Borough", " Census Area",
                                            " City and Borough", " Municipality"}) {
            if (county.ends_with(kind)) {
                list.entries.push_back({county.substr(0, county.size() - kind.size())});
                break;
            }
        }
    }
    // Both the city and its subcountry column become place entries, so each row adds two.
    const CsvTable world = parse_csv(read_text(sources, list.files[2]));
    for (const auto& row : world.rows) {
        list.entries.push_back({row[world.column("name")]});
        list.entries.push_back({row[world.column("subcountry")]});
    }
    for (std::string& line : read_lines(sources, list.files[3])) list.entries.push_back({line});
    // Towns named "Of" or "Ii" would take everyday words for places.
    std::erase_if(list.entries, [](const SourceEntry& e) { return e.phrase.size() < 3; });
    return list;
}

// Countries (names, longer alternative spellings) and, from the same file, capitals as places
// and demonyms as nationalities.
std::vector<SourceList> countries(const fs::path& sources) {
    // One file feeds three lists, and each records it in files. write_pack digests a repeated file
    // only once.
    const fs::path file = "names/mledoze_countries_reduced.json";
    SourceList names = make_list(NameCategory::Country, {file});
    SourceList capitals = make_list(NameCategory::Place, {file});
    SourceList demonyms =
        make_list(NameCategory::Nationality, {file, "names/corpora_nationalities.json"});
    for (const Json& c : read_json(sources, file)) {
        // Common and official names are both added; when they fold to the same key, collect merges
        // them.
        names.entries.push_back({c.at("name").at("common").get<std::string>()});
        names.entries.push_back({c.at("name").at("official").get<std::string>()});
        // Two-letter codes ("IN", "IT", "AM") are everyday words.
        for (const Json& alt : c.at("altSpellings")) {
            if (alt.get<std::string>().size() > 2) names.entries.push_back({alt.get<std::string>()});
        }
        // "capital" is an array, and each capital becomes a place.
        for (const Json& capital : c.at("capital")) capitals.entries.push_back({capital.get<std::string>()});
        // A country without English demonyms gets an empty object, so it adds no nationality. The
        // female and male forms are usually the same word and merge later.
        const Json english = c.at("demonyms").value("eng", Json::object());
        for (const auto& [sex, demonym] : english.items()) {
            const std::string d = demonym.get<std::string>();
            demonyms.entries.push_back({d});
            if (d.ends_with("n")) demonyms.entries.push_back({d + "s"});  // "Brazilians"
        }
    }
    // files[1] is the second nationality source, read after every country.
    const Json nationalities = read_json(sources, demonyms.files[1]);
    for (const Json& n : nationalities.at("nationalities")) {
        demonyms.entries.push_back({n.get<std::string>()});
    }
    return {names, capitals, demonyms};
}

// Walks the tree depth first. Strings become entries, object keys are added before their values
// are walked, and arrays are walked element by element. Numbers, booleans and null add nothing.
void collect_tree(const Json& node, std::vector<SourceEntry>& out) {
    if (node.is_string()) {
        out.push_back({node.get<std::string>()});
    } else if (node.is_object()) {
        for (const auto& [key, child] : node.items()) {
            out.push_back({key});
            collect_tree(child, out);
        }
    } else if (node.is_array()) {
        for (const Json& child : node) collect_tree(child, out);
    }
}

// The words people call a faith's members by, from the faith's one-word name: "Lutheranism"
// gives "lutheranist" and "lutheran", "Methodism" "methodist", "Baptists" "baptist". The bare
// stem is kept only when it reads as an adjective ("pentecostal", "anglican"), since others are
// names ("Calvin").
void add_adherents(std::vector<SourceEntry>& entries) {
    // New words are gathered apart and appended after the loop, because growing entries while
    // iterating it would invalidate the iterators. Derived words are therefore never derived from
    // again.
    std::vector<SourceEntry> more;
    for (const SourceEntry& e : entries) {
        const std::string word = to_lower(e.phrase);
        // Only one-word names are expanded; phrases with a space are left as they are.
        if (word.find(' ') != std::string::npos) continue;
        // Needs at least seven letters, so the stem keeps four or more. For example, "methodism"
        // gives "methodist" and "methodists", and no bare "method", since "od" is not an adjective
        // ending.
        if (word.ends_with("ism") && word.size() > 6) {
            const std::string stem = word.substr(0, word.size() - 3);
            more.push_back({stem + "ist"});
            more.push_back({stem + "ists"});
            if (stem.ends_with("an") || stem.ends_with("al") || stem.ends_with("ic")) {
                more.push_back({stem});
                more.push_back({stem + "s"});
            }
        } else if (word.ends_with("s") && word.size() > 5 && !word.ends_with("ss")) {
            more.push_back({word.substr(0, word.size() - 1)});
        }
    }
    entries.insert(entries.end(), more.begin(), more.end());
}

std::vector<SourceList> groups(const fs::path& sources) {
    SourceList faiths =
        make_list(NameCategory::Group, {"names/corpora_religions.json", "names/added_groups.txt"});
    // Adherent forms are derived before the hand-added lines are appended, so those lines are kept
    // exactly as written.
    collect_tree(read_json(sources, faiths.files[0]), faiths.entries);
    add_adherents(faiths.entries);
    for (std::string& line : read_lines(sources, faiths.files[1])) faiths.entries.push_back({line});

    // Parties and governments share the Group category with faiths but stay separate lists, so the
    // governments can carry their own score. In collect a key found in more than one of them keeps
    // the higher score.
    SourceList parties = make_list(NameCategory::Group, {"names/corpora_uk_political_parties.json"});
    const Json party_list = read_json(sources, parties.files[0]);
    for (const Json& p : party_list.at("parties")) {
        parties.entries.push_back({p.get<std::string>()});
    }
    // Forms of government ("monarchy", "republic") are weak signs of a group on their own.
    SourceList governments = make_list(NameCategory::Group, {"names/corpora_governmentForms.json"});
    // collect gives this score to every entry of the list, since the list is unordered.
    governments.score = 0.5F;
    const Json forms = read_json(sources, governments.files[0]);
    for (const Json& g : forms.at("governmentForms")) {
        governments.entries.push_back({g.get<std::string>()});
    }
    return {faiths, parties, governments};
}

// Topic titles and synonyms, each also split at its parenthesis ("COVID-19 (Coronavirus Disease
// 2019)" gives "COVID-19" and "Coronavirus Disease 2019") and with a plural last word made
// singular ("Kidney Stones" gives "Kidney Stone").
SourceList medical_terms(const fs::path& sources) {
    SourceList list = make_list(NameCategory::Medical, {"medical_terms/medlineplus_topic_titles.json",
                                                        "medical_terms/added_terms.txt"});
    // The split needs both " (" and a closing ")" at the end. The inner part is taken from two
    // bytes past the opening through the byte before ")". The singular form is tried on the whole
    // term, so a term ending in ")" is never singularised, and the full term is always kept.
    auto add = [&](std::string term) {
        const std::size_t open = term.find(" (");
        if (open != std::string::npos && term.ends_with(")")) {
            list.entries.push_back({term.substr(0, open)});
            list.entries.push_back({term.substr(open + 2, term.size() - open - 3)});
        }
        if (term.ends_with("s") && !term.ends_with("ss") && !term.ends_with("is") &&
            !term.ends_with("us")) {
            list.entries.push_back({term.substr(0, term.size() - 1)});
        }
        list.entries.push_back({std::move(term)});
    };
    // Each topic adds its title and each synonym through the same splitting and singular rules.
    for (const Json& topic : read_json(sources, list.files[0])) {
        add(topic.at("title").get<std::string>());
        for (const Json& s : topic.at("synonyms")) add(s.get<std::string>());
    }
    for (std::string& line : read_lines(sources, list.files[1])) add(std::move(line));
    return list;
}

}  // namespace

// Yields ten lists in a fixed order: first names, surnames, places, three from countries, three
// from groups, then medical terms. collect keeps the first of equal scores, so this order decides
// ties. nlohmann errors from a missing key or a wrong type are rethrown as std::runtime_error,
// while read and parse failures already are one.
std::vector<SourceList> read_sources(const fs::path& sources) {
    std::vector<SourceList> lists;
    try {
        lists.push_back(first_names(sources));
        lists.push_back(surnames(sources));
        lists.push_back(places(sources));
        for (SourceList& l : countries(sources)) lists.push_back(std::move(l));
        for (SourceList& l : groups(sources)) lists.push_back(std::move(l));
        lists.push_back(medical_terms(sources));
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("unexpected source layout: ") + e.what());
    }
    return lists;
}

}  // namespace calvadi::deid_pack
