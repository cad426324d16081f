// Reading a typed place: coordinates ("48.85, 2.35") or place names matched against the
// corpus's own vocabulary ("Paris France" -> city paris, country france), since people type
// places without commas and in any order of detail.
//
//   auto point = parse_location("-33.9,151.2");                 // (-33.9, 151.2)
//   PlaceParts parts = parse_place("Austin TX", vocabulary);    // city austin, state tx
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_writer.h"
#include "emergency/search_caches.h"

namespace calvadi::emergency {

// Place components used as search filters, lower-cased.
struct PlaceParts {
    std::optional<std::string> country;
    std::optional<std::string> state;
    std::optional<std::string> city;

    bool empty() const { return !country && !state && !city; }
    // The claimed keys sorted and joined by "+": "city+country".
    std::string keys() const;
    // {"country": ..., "state": ..., "city": ...} with the present keys.
    json::Json to_json() const;
};

// The two numbers when the whole text is two decimal numbers separated by a comma (blanks
// allowed around each): what typed coordinates look like, whatever their range.
std::optional<std::pair<double, double>> read_number_pair(std::string_view text);

// (latitude, longitude) when the text is a number pair (see read_number_pair) that lies in
// [-90, 90] and [-180, 180].
std::optional<std::pair<double, double>> parse_location(std::string_view text);

// Components of a typed place: comma pieces claim a country or a state from their last words,
// and what is left names a city the corpus knows. Empty parts when nothing matches.
PlaceParts parse_place(std::string_view text, const PlaceVocabulary& vocabulary);

}  // namespace calvadi::emergency
