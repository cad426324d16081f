// Offline coordinates for US records and typed places, from two data files shipped in the folder
// `geo` beside this code (built by scripts/make_gazetteer.py; nothing here touches the network):
//
//   us_places.json.gz           {"places": {"MN|DULUTH": [lat, lon]}, "counties": {"IL|COOK": ...}}
//   us_hospital_coords.json.gz  {"849 SOUTH THREE NOTCH STREET|ANDALUSIA|AL": [lat, lon]}
//
//   auto counts = backfill(records, geo_dir);   // {"address": 812, "city": 4210, "county": 37}
//   auto fix = resolve_place("Duluth, MN", geo_dir);   // city centre, precision "city"
//
// A city or county centre is an estimate, not an entrance: every filled record is stamped with
// "geo_precision" and "geo_source" so that search and the interface can show the uncertainty.
// A bare city name is never placed: several states share most city names.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_writer.h"

namespace calvadi::emergency {

inline constexpr const char* PRECISION_ADDRESS = "address";
inline constexpr const char* PRECISION_CITY = "city";
inline constexpr const char* PRECISION_COUNTY = "county";
inline constexpr const char* SOURCE_ADDRESS = "us_census_geocoder";
inline constexpr const char* SOURCE_GAZETTEER = "geonames";

inline constexpr const char* PLACES_FILE = "us_places.json.gz";
inline constexpr const char* ADDRESSES_FILE = "us_hospital_coords.json.gz";

struct GeoFix {
    double latitude = 0.0;
    double longitude = 0.0;
    std::string precision;  // PRECISION_ADDRESS, PRECISION_CITY or PRECISION_COUNTY
};

// Keeps letters, digits, "_", "-" and white space; one blank between words; trimmed; upper case
// ("St. Louis " -> "ST LOUIS").
std::string normalise_name(std::string_view name);
// Drops one trailing "County", "Parish", "Borough", "Census Area", "Municipality" or "Municipio"
// (any case, after white space), then normalise_name ("Cook County" -> "COOK").
std::string normalise_county(std::string_view county);
// US state and territory names in upper case with their two-letter codes:
// ("WEST VIRGINIA", "WV").
std::span<const std::pair<std::string_view, std::string_view>> us_state_names();
// "mn" -> "MN", "West Virginia" -> "WV"; any other two characters are kept as the code; else "".
std::string state_code(std::string_view state);
// The names tried for a city, in order: "St. Louis" -> ST LOUIS, SAINT LOUIS, ST LOUIS CITY,
// STLOUIS; "New York City" -> NEW YORK CITY, NEW YORK, NEWYORKCITY.
std::vector<std::string> city_variants(std::string_view city);
// "{ADDRESS}|{CITY}|{ST}" from normalised parts; std::nullopt when any part is empty.
std::optional<std::string> address_key(std::string_view address, std::string_view city,
                                       std::string_view state);

// Key text -> (latitude, longitude).
using CoordMap = std::unordered_map<std::string, std::pair<double, double>>;

class Gazetteer {
  public:
    Gazetteer() = default;
    Gazetteer(CoordMap places, CoordMap counties, CoordMap addresses);

    // Reads both files from `geo_dir`. A missing or unreadable file is logged and leaves its
    // maps empty; this never throws for data problems.
    static Gazetteer load(const std::filesystem::path& geo_dir);

    bool empty() const;

    // The most precise position known: the street address, then each city variant, then the
    // county centre. std::nullopt without a state code or when nothing matches.
    std::optional<GeoFix> lookup(std::string_view city, std::string_view state,
                                 std::string_view county = {}, std::string_view address = {}) const;

  private:
    CoordMap places_;
    CoordMap counties_;
    CoordMap addresses_;
};

// The process gazetteer: loaded from `geo_dir` on the first call, from any thread, and shared
// read-only until exit. Later calls return the same gazetteer whatever folder they pass.
const Gazetteer& process_gazetteer(const std::filesystem::path& geo_dir);

// Whether the record's "country" is a US value ("usa ", "U.S.", "United States", ...).
bool is_us(const json::Json& record);

// (city as typed, state code) from "Duluth, MN", "Duluth MN", "Duluth, Minnesota" or
// "Charleston West Virginia"; std::nullopt for a bare city or a place without a known state form.
std::optional<std::pair<std::string, std::string>> split_place(std::string_view text);

// The city centre of a typed place from the process gazetteer (precision "city"), or std::nullopt.
std::optional<GeoFix> resolve_place(std::string_view text, const std::filesystem::path& geo_dir);

// Gives coordinates to one US record that lacks them, in place (as below); the fix used, or
// std::nullopt when the record was left as it was.
std::optional<GeoFix> backfill_record(json::Json& record, const Gazetteer& gazetteer);

// Gives coordinates to US records that lack them, in place, stamping "lat", "lon",
// "geo_precision" and "geo_source"; records with both coordinates are never touched. Returns the
// number of filled records per precision, empty when nothing was filled. Running it again fills
// nothing more.
std::map<std::string, int> backfill(std::vector<json::Json>& records, const Gazetteer& gazetteer);
std::map<std::string, int> backfill(std::vector<json::Json>& records,
                                    const std::filesystem::path& geo_dir);

}  // namespace calvadi::emergency
