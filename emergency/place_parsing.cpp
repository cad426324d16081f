#include "emergency/place_parsing.h"

#include <cctype>
#include <charconv>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "emergency/geocode.h"
#include "emergency/place_text.h"

namespace calvadi::emergency {
namespace {

constexpr std::size_t LONGEST_TAIL = 4;  // words a country or state name may take

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void skip_blanks(std::string_view text, std::size_t& i) {
    while (i < text.size() && is_blank(text[i])) ++i;
}

// -?digits(.digits)? at text[i]; advances past it.
std::optional<double> read_number(std::string_view text, std::size_t& i) {
    const std::size_t start = i;
    if (i < text.size() && text[i] == '-') ++i;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
        return i > from;
    };
    if (!digits()) return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data() + start, text.data() + i, value);
    if (error != std::errc() || end != text.data() + i) return std::nullopt;
    return value;
}

const std::unordered_map<std::string, std::string>& state_codes_by_name() {
    static const auto codes = [] {
        std::unordered_map<std::string, std::string> map;
        for (const auto& [name, code] : us_state_names()) map[lower_text(name)] = lower_text(code);
        return map;
    }();
    return codes;
}

}  // namespace

std::string PlaceParts::keys() const {
    std::string text;
    for (const auto& [key, value] :
         {std::pair{"city", &city}, std::pair{"country", &country}, std::pair{"state", &state}}) {
        if (!*value) continue;
        if (!text.empty()) text += '+';
        text += key;
    }
    return text;
}

json::Json PlaceParts::to_json() const {
    json::Json parts = json::Json::object();
    if (country) parts["country"] = *country;
    if (state) parts["state"] = *state;
    if (city) parts["city"] = *city;
    return parts;
}

std::optional<std::pair<double, double>> read_number_pair(std::string_view text) {
    std::size_t i = 0;
    skip_blanks(text, i);
    const auto latitude = read_number(text, i);
    skip_blanks(text, i);
    if (!latitude || i == text.size() || text[i] != ',') return std::nullopt;
    ++i;
    skip_blanks(text, i);
    const auto longitude = read_number(text, i);
    skip_blanks(text, i);
    if (!longitude || i != text.size()) return std::nullopt;
    return std::pair{*latitude, *longitude};
}

std::optional<std::pair<double, double>> parse_location(std::string_view text) {
    const auto pair = read_number_pair(text);
    if (!pair || pair->first < -90 || pair->first > 90 || pair->second < -180 ||
        pair->second > 180) {
        return std::nullopt;
    }
    return pair;
}

PlaceParts parse_place(std::string_view text, const PlaceVocabulary& vocabulary) {
    PlaceParts parts;
    const std::vector<std::string> all_words = split_words(text);
    const std::string collapsed = join_words(all_words, 0, all_words.size());
    if (collapsed.empty()) return parts;

    std::vector<std::string> pieces;
    if (collapsed.find(',') == std::string::npos) {
        pieces.push_back(collapsed);
    } else {
        std::size_t start = 0;
        while (start <= collapsed.size()) {
            const std::size_t comma = std::min(collapsed.find(',', start), collapsed.size());
            const std::string_view piece =
                trim(std::string_view(collapsed).substr(start, comma - start));
            if (!piece.empty()) pieces.emplace_back(piece);
            start = comma + 1;
        }
    }

    // Each piece may claim a country or a state with its last words; the rest is left over.
    std::vector<std::vector<std::string>> leftovers;
    for (const std::string& piece : pieces) {
        const std::vector<std::string> words = split_words(piece);
        bool claimed = false;
        for (std::size_t n = std::min(LONGEST_TAIL, words.size()); n >= 1 && !claimed; --n) {
            const std::string tail = lower_text(join_words(words, words.size() - n, words.size()));
            if (!parts.country && vocabulary.countries.contains(tail)) {
                parts.country = tail;
                claimed = true;
            } else if (!parts.state) {
                const auto code = state_codes_by_name().find(tail);
                if (vocabulary.states.contains(tail)) {
                    parts.state = tail;
                    claimed = true;
                } else if (code != state_codes_by_name().end()) {
                    parts.state = code->second;
                    claimed = true;
                }
            }
            if (claimed && n < words.size()) {
                leftovers.emplace_back(words.begin(), words.end() - static_cast<std::ptrdiff_t>(n));
            }
        }
        if (!claimed) leftovers.push_back(words);
    }

    // The city: the longest span of left-over words that the corpus knows as a city, when it is
    // specific enough on its own (two words, the whole left-over, or backed by a claimed place).
    const bool backed = parts.country || parts.state;
    std::size_t best = 0;
    for (const auto& words : leftovers) {
        for (std::size_t start = 0; start < words.size(); ++start) {
            for (std::size_t length = words.size() - start; length > best; --length) {
                const std::string span = lower_text(join_words(words, start, start + length));
                if (!vocabulary.cities.contains(span)) continue;
                if (length >= 2 || length == words.size() || backed) {
                    parts.city = span;
                    best = length;
                    break;
                }
            }
        }
    }
    return parts;
}

}  // namespace calvadi::emergency
