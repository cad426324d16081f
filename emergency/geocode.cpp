#include "emergency/geocode.h"

#include <utf8proc.h>
#include <zlib.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "emergency/place_text.h"

namespace calvadi::emergency {
namespace fs = std::filesystem;
namespace {

constexpr const char* PLACES_LABEL = "us gazetteer";
constexpr const char* ADDRESSES_LABEL = "us address";

constexpr std::string_view COUNTY_SUFFIXES[] = {"County",      "Parish",       "Borough",
                                                "Census Area", "Municipality", "Municipio"};

constexpr std::string_view US_COUNTRIES[] = {
    "U.S.", "U.S.A.", "UNITED STATES", "UNITED STATES OF AMERICA", "US", "USA"};

constexpr std::pair<std::string_view, std::string_view> STATE_CODES[] = {
    {"ALABAMA", "AL"},
    {"ALASKA", "AK"},
    {"ARIZONA", "AZ"},
    {"ARKANSAS", "AR"},
    {"CALIFORNIA", "CA"},
    {"COLORADO", "CO"},
    {"CONNECTICUT", "CT"},
    {"DELAWARE", "DE"},
    {"FLORIDA", "FL"},
    {"GEORGIA", "GA"},
    {"HAWAII", "HI"},
    {"IDAHO", "ID"},
    {"ILLINOIS", "IL"},
    {"INDIANA", "IN"},
    {"IOWA", "IA"},
    {"KANSAS", "KS"},
    {"KENTUCKY", "KY"},
    {"LOUISIANA", "LA"},
    {"MAINE", "ME"},
    {"MARYLAND", "MD"},
    {"MASSACHUSETTS", "MA"},
    {"MICHIGAN", "MI"},
    {"MINNESOTA", "MN"},
    {"MISSISSIPPI", "MS"},
    {"MISSOURI", "MO"},
    {"MONTANA", "MT"},
    {"NEBRASKA", "NE"},
    {"NEVADA", "NV"},
    {"NEW HAMPSHIRE", "NH"},
    {"NEW JERSEY", "NJ"},
    {"NEW MEXICO", "NM"},
    {"NEW YORK", "NY"},
    {"NORTH CAROLINA", "NC"},
    {"NORTH DAKOTA", "ND"},
    {"OHIO", "OH"},
    {"OKLAHOMA", "OK"},
    {"OREGON", "OR"},
    {"PENNSYLVANIA", "PA"},
    {"RHODE ISLAND", "RI"},
    {"SOUTH CAROLINA", "SC"},
    {"SOUTH DAKOTA", "SD"},
    {"TENNESSEE", "TN"},
    {"TEXAS", "TX"},
    {"UTAH", "UT"},
    {"VERMONT", "VT"},
    {"VIRGINIA", "VA"},
    {"WASHINGTON", "WA"},
    {"WEST VIRGINIA", "WV"},
    {"WISCONSIN", "WI"},
    {"WYOMING", "WY"},
    {"DISTRICT OF COLUMBIA", "DC"},
    {"PUERTO RICO", "PR"},
    {"GUAM", "GU"},
    {"AMERICAN SAMOA", "AS"},
    {"VIRGIN ISLANDS", "VI"},
    {"NORTHERN MARIANA ISLANDS", "MP"},
};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_space(std::uint32_t cp) {
    if (cp < 0x80) return is_ascii_space(static_cast<char>(cp));
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

bool is_name_character(std::uint32_t cp) {
    return cp == '_' || cp == '-' || is_letter(cp) || is_number(cp, true);
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Words separated by runs of white space, none empty.
std::string text_field(const json::Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

bool has_value(const json::Json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && !it->is_null();
}

std::string gunzip(const std::string& compressed) {
    z_stream stream{};
    // 16 + MAX_WBITS: accept the gzip wrapper only, so a plain or truncated file is an error.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("zlib init failed");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char buffer[1 << 16];
    // Truncated input ends with Z_BUF_ERROR, damaged input with Z_DATA_ERROR.
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    const std::string error = stream.msg != nullptr ? stream.msg : "";
    inflateEnd(&stream);
    if (status != Z_STREAM_END) {
        throw std::runtime_error(error.empty() ? "incomplete gzip data" : "gzip: " + error);
    }
    return out;
}

// Reads one gzip-compressed JSON file. Data problems are logged and give an empty object: a
// missing file only costs that tier of precision.
nlohmann::json read_asset(const fs::path& path, const char* label) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        log_info(std::string(label) + " asset absent (" + path.filename().string() +
                 ") \u2014 that tier of precision is unavailable");
        return nlohmann::json::object();
    }
    try {
        const auto compressed = read_file(path);
        if (!compressed) throw std::runtime_error("cannot be read");
        // The plain map-backed JSON type: these objects hold tens of thousands of keys, and the
        // insertion-ordered record type searches its keys one by one on every insert.
        auto value = nlohmann::json::parse(gunzip(*compressed));
        if (!value.is_object()) throw std::runtime_error("not a JSON object");
        return value;
    } catch (const std::exception& e) {
        log_warning(std::string(label) + " asset unreadable (" + path.string() + "): " + e.what());
        return nlohmann::json::object();
    }
}

CoordMap coord_map(const nlohmann::json& object) {
    if (!object.is_object()) throw std::runtime_error("not a JSON object of positions");
    CoordMap out;
    out.reserve(object.size());
    for (const auto& [key, value] : object.items()) {
        if (!value.is_array() || value.size() != 2 || !value[0].is_number() ||
            !value[1].is_number()) {
            throw std::runtime_error("an entry is not a [latitude, longitude] pair");
        }
        const double lat = value[0].get<double>();
        const double lon = value[1].get<double>();
        if (!(std::abs(lat) <= 90.0 && std::abs(lon) <= 180.0)) {
            throw std::runtime_error("an entry lies outside the valid coordinate range");
        }
        out.emplace(key, std::pair{lat, lon});
    }
    return out;
}

// Turns a parsed file into maps; a malformed file counts as unreadable as a whole, since a
// position from a damaged file could send someone to the wrong place.
template <typename Build>
void load_maps(const fs::path& path, const char* label, Build build) {
    const auto value = read_asset(path, label);
    if (value.empty()) return;
    try {
        build(value);
    } catch (const std::exception& e) {
        log_warning(std::string(label) + " asset unreadable (" + path.string() + "): " + e.what());
    }
}

}  // namespace

std::string normalise_name(std::string_view name) {
    const std::string_view text = trim(name);
    std::string out;
    bool pending_space = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        const std::size_t length = decode_utf8(text, i, cp);
        if (length == 0) {  // a malformed byte is no letter: drop it
            ++i;
            continue;
        }
        i += length;
        if (is_space(cp)) {
            pending_space = true;
        } else if (is_name_character(cp)) {
            if (pending_space && !out.empty()) out += ' ';
            pending_space = false;
            append_utf8(out, static_cast<std::uint32_t>(
                                 utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
        }
    }
    return out;
}

std::string normalise_county(std::string_view county) {
    std::string_view text = trim(county);
    for (const std::string_view suffix : COUNTY_SUFFIXES) {
        if (text.size() <= suffix.size()) continue;
        const std::string_view head = text.substr(0, text.size() - suffix.size());
        if (iequals_ascii(text.substr(head.size()), suffix) && is_ascii_space(head.back())) {
            text = head;
            break;
        }
    }
    return normalise_name(text);
}

std::span<const std::pair<std::string_view, std::string_view>> us_state_names() {
    return STATE_CODES;
}

std::string state_code(std::string_view state) {
    std::string text = ascii_upper(trim(state));
    if (text.size() == 2) return text;
    for (const auto& [name, code] : STATE_CODES) {
        if (name == text) return std::string(code);
    }
    return {};
}

std::vector<std::string> city_variants(std::string_view city) {
    const std::string name = normalise_name(city);
    std::vector<std::string> variants;
    const auto add = [&](std::string form) {
        if (form.empty()) return;
        for (const auto& seen : variants) {
            if (seen == form) return;
        }
        variants.push_back(std::move(form));
    };
    add(name);

    const auto space = name.find(' ');
    const std::string first = name.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : name.substr(space + 1);
    if (!rest.empty() && (first == "ST" || first == "SAINT")) {
        add("SAINT " + rest);
        add("ST " + rest);
    }
    if (!rest.empty() && (first == "MT" || first == "MOUNT")) {
        add("MOUNT " + rest);
        add("MT " + rest);
    }

    constexpr std::string_view CITY_SUFFIX = " CITY";
    if (!name.ends_with(CITY_SUFFIX)) {
        if (!name.empty()) add(name + std::string(CITY_SUFFIX));
    } else if (space != std::string::npos) {
        add(name.substr(0, name.size() - CITY_SUFFIX.size()));
    }

    std::string joined;
    for (char c : name) {
        if (c != ' ') joined += c;
    }
    add(std::move(joined));
    return variants;
}

std::optional<std::string> address_key(std::string_view address, std::string_view city,
                                       std::string_view state) {
    const std::string street = normalise_name(address);
    if (street.empty()) return std::nullopt;
    const std::string town = normalise_name(city);
    const std::string code = state_code(state);
    if (town.empty() || code.empty()) return std::nullopt;
    return street + "|" + town + "|" + code;
}

Gazetteer::Gazetteer(CoordMap places, CoordMap counties, CoordMap addresses)
    : places_(std::move(places)),
      counties_(std::move(counties)),
      addresses_(std::move(addresses)) {}

Gazetteer Gazetteer::load(const fs::path& geo_dir) {
    Gazetteer gazetteer;
    load_maps(geo_dir / PLACES_FILE, PLACES_LABEL, [&](const nlohmann::json& value) {
        const auto places = value.find("places");
        const auto counties = value.find("counties");
        CoordMap place_map = places == value.end() ? CoordMap{} : coord_map(*places);
        CoordMap county_map = counties == value.end() ? CoordMap{} : coord_map(*counties);
        gazetteer.places_ = std::move(place_map);
        gazetteer.counties_ = std::move(county_map);
    });
    load_maps(geo_dir / ADDRESSES_FILE, ADDRESSES_LABEL,
              [&](const nlohmann::json& value) { gazetteer.addresses_ = coord_map(value); });
    return gazetteer;
}

bool Gazetteer::empty() const { return places_.empty() && counties_.empty() && addresses_.empty(); }

std::optional<GeoFix> Gazetteer::lookup(std::string_view city, std::string_view state,
                                        std::string_view county, std::string_view address) const {
    const std::string code = state_code(state);
    if (code.empty()) return std::nullopt;
    const auto found = [](const CoordMap& map, const std::string& key,
                          const char* precision) -> std::optional<GeoFix> {
        const auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return GeoFix{it->second.first, it->second.second, precision};
    };

    if (const auto key = address_key(address, city, code)) {
        if (auto fix = found(addresses_, *key, PRECISION_ADDRESS)) return fix;
    }
    for (const auto& variant : city_variants(city)) {
        if (auto fix = found(places_, code + "|" + variant, PRECISION_CITY)) return fix;
    }
    const std::string county_name = normalise_county(county);
    if (!county_name.empty()) {
        if (auto fix = found(counties_, code + "|" + county_name, PRECISION_COUNTY)) return fix;
    }
    return std::nullopt;
}

const Gazetteer& process_gazetteer(const fs::path& geo_dir) {
    static std::once_flag once;
    static std::unique_ptr<const Gazetteer> gazetteer;
    std::call_once(once,
                   [&] { gazetteer = std::make_unique<Gazetteer>(Gazetteer::load(geo_dir)); });
    return *gazetteer;
}

bool is_us(const json::Json& record) {
    const auto it = record.find("country");
    if (it == record.end() || !it->is_string()) return false;
    const std::string country = ascii_upper(trim(it->get<std::string>()));
    for (const std::string_view value : US_COUNTRIES) {
        if (country == value) return true;
    }
    return false;
}

std::optional<std::pair<std::string, std::string>> split_place(std::string_view text) {
    const std::vector<std::string> words = split_words(text);
    if (words.empty()) return std::nullopt;
    const std::string place = join_words(words, 0, words.size());

    const auto comma = place.rfind(',');
    if (comma != std::string::npos) {
        std::string city(trim(std::string_view(place).substr(0, comma)));
        std::string code = state_code(std::string_view(place).substr(comma + 1));
        if (city.empty() || code.empty()) return std::nullopt;
        return std::pair{std::move(city), std::move(code)};
    }
    for (std::size_t n = 3; n >= 1; --n) {
        if (words.size() <= n) continue;
        std::string code = state_code(join_words(words, words.size() - n, words.size()));
        if (!code.empty()) return std::pair{join_words(words, 0, words.size() - n), code};
    }
    return std::nullopt;
}

std::optional<GeoFix> resolve_place(std::string_view text, const fs::path& geo_dir) {
    const auto parts = split_place(text);
    if (!parts) return std::nullopt;
    const Gazetteer& gazetteer = process_gazetteer(geo_dir);
    if (gazetteer.empty()) return std::nullopt;
    return gazetteer.lookup(parts->first, parts->second);
}

std::optional<GeoFix> backfill_record(json::Json& record, const Gazetteer& gazetteer) {
    if (!record.is_object()) return std::nullopt;
    if (has_value(record, "lat") && has_value(record, "lon")) return std::nullopt;
    if (!is_us(record)) return std::nullopt;
    auto fix = gazetteer.lookup(text_field(record, "city"), text_field(record, "state"),
                                text_field(record, "county"), text_field(record, "address"));
    if (!fix) return std::nullopt;
    record["lat"] = fix->latitude;
    record["lon"] = fix->longitude;
    record["geo_precision"] = fix->precision;
    record["geo_source"] = fix->precision == PRECISION_ADDRESS ? SOURCE_ADDRESS : SOURCE_GAZETTEER;
    return fix;
}

std::map<std::string, int> backfill(std::vector<json::Json>& records, const Gazetteer& gazetteer) {
    std::map<std::string, int> counts;
    if (gazetteer.empty()) return counts;
    for (json::Json& record : records) {
        if (const auto fix = backfill_record(record, gazetteer)) ++counts[fix->precision];
    }
    return counts;
}

std::map<std::string, int> backfill(std::vector<json::Json>& records, const fs::path& geo_dir) {
    return backfill(records, process_gazetteer(geo_dir));
}

}  // namespace calvadi::emergency
