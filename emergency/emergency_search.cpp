// The searches of the emergency index: semantic ranking by richness tier then signature
// distance, place filters, routed lanes, nearest records by coordinates, and the located query
// that ties them together.
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <span>

#include "base/text.h"
#include "emergency/emergency_index.h"
#include "emergency/geocode.h"
#include "emergency/guidance_rerank.h"
#include "emergency/intent_router.h"
#include "emergency/lanes.h"
#include "emergency/place_text.h"
#include "emergency/ranking.h"
#include "emergency/spatial_index.h"

namespace calvadi::emergency {
namespace {

using json::Json;

constexpr const char* DEFAULT_NEED = "emergency";
constexpr std::size_t NEAR_POOL = 120;
constexpr std::size_t NEAREST_KEPT = 3;
// Rows a filtered search reads down the ranked order before it gathers the rows that pass.
constexpr std::size_t WALK_BEFORE_GATHERING = 2048;

constexpr const char* UNPLACEABLE_WARNING =
    " is — the facilities below are NOT filtered by location and may be far away. Say a city "
    "(and state or country) for nearby results.";
constexpr const char* OUT_OF_RANGE_WARNING =
    " looks like coordinates but is out of range (latitude runs from -90 to 90, longitude from "
    "-180 to 180) — the facilities below are NOT filtered by location and may be far away. "
    "Give the coordinates as latitude, longitude, or say a city (and state or country).";

bool uses_coordinates(std::string_view kind) {
    return kind == "shelter" || kind == "hospital" || kind == "veterinary";
}

// Whether records pass a place filter. Place fields are interned, so each distinct field text
// is matched once per search, and a filter that no text of its field matches is known before
// any row is looked at.
class PlaceMatcher {
  public:
    PlaceMatcher(const PlaceParts& place, const SearchCaches& caches) : caches_(caches) {
        add(place.country, &RecordFields::country, caches.country_ids, caches.country_rows);
        add(place.state, &RecordFields::state, caches.state_ids, caches.state_rows);
        add(place.city, &RecordFields::city, caches.city_ids, caches.city_rows);
    }

    bool filters() const { return !filters_.empty(); }

    bool accepts(const RecordFields& fields) {
        return std::all_of(filters_.begin(), filters_.end(), [&](Filter& filter) {
            return filter.accepts(fields.*filter.field, caches_.lowered);
        });
    }

    // The rows holding a text that one filter accepts, from the filter fewest rows pass, and
    // their count; every row that passes all filters is among them. Needs a filter.
    std::pair<std::vector<std::span<const std::uint32_t>>, std::size_t> narrowest_rows() {
        std::vector<std::span<const std::uint32_t>> best;
        std::size_t best_count = std::numeric_limits<std::size_t>::max();
        for (Filter& filter : filters_) {
            std::vector<std::span<const std::uint32_t>> lists;
            std::size_t count = 0;
            for (const std::uint32_t id : *filter.ids) {
                if (!filter.accepts(id, caches_.lowered)) continue;
                lists.push_back(filter.rows->rows_of(id));
                count += lists.back().size();
            }
            if (count < best_count) {
                best = std::move(lists);
                best_count = count;
            }
        }
        return {std::move(best), best_count};
    }

    // False when some filter matches no record at all.
    bool can_match() {
        return std::all_of(filters_.begin(), filters_.end(), [&](Filter& filter) {
            return std::any_of(filter.ids->begin(), filter.ids->end(), [&](std::uint32_t id) {
                return filter.accepts(id, caches_.lowered);
            });
        });
    }

  private:
    struct Filter {
        std::string value;
        std::uint32_t RecordFields::*field;
        const std::vector<std::uint32_t>* ids;  // the texts the field holds
        const RowsByText* rows;                 // and the rows holding each
        std::vector<std::int8_t> memo;          // per interned text: -1 unknown, 0 no, 1 yes

        bool accepts(std::uint32_t id, const std::vector<std::string>& lowered) {
            if (memo[id] < 0) {
                const std::string& text = lowered[id];
                memo[id] = text == value || contains_whole_word(text, value) ? 1 : 0;
            }
            return memo[id] == 1;
        }
    };

    void add(const std::optional<std::string>& value, std::uint32_t RecordFields::*field,
             const std::vector<std::uint32_t>& ids, const RowsByText& rows) {
        if (!value) return;
        std::string wanted = lower_text(trim(*value));
        if (wanted.empty()) return;  // an empty value matches everything
        filters_.push_back({std::move(wanted), field, &ids, &rows,
                            std::vector<std::int8_t>(caches_.lowered.size(), -1)});
    }

    const SearchCaches& caches_;
    std::vector<Filter> filters_;
};

// The rows a search reads: every row, or the rows of one lane or one kind.
struct Scope {
    std::int64_t key = -1;  // -1 every row, a lane's number, or LANE_NAMES.size() + a kind's text
    std::optional<std::span<const std::uint32_t>> rows;  // ascending; none: every row
    std::function<bool(std::uint32_t)> holds;           // whether a row is among them

    static Scope lane(const SearchCaches& caches, std::size_t lane) {
        return {static_cast<std::int64_t>(lane), caches.lane_rows[lane],
                [&caches, lane](std::uint32_t row) {
                    return caches.lanes[row] == static_cast<std::int8_t>(lane);
                }};
    }
    static Scope kind(const SearchCaches& caches, const RecordStore& records, std::uint32_t kind) {
        return {static_cast<std::int64_t>(LANE_NAMES.size() + kind), caches.kind_rows.rows_of(kind),
                [&records, kind](std::uint32_t row) { return records.fields(row).kind == kind; }};
    }
};

// The rows ranked against one need: computed once per query and shared by every filter and
// lane that the query tries. The order over a lane or a kind is put in place on first use.
struct Ranking {
    std::string need;                     // the text that was encoded
    std::vector<std::int32_t> distances;  // signature distance of each row

    // The rows of `scope` in ranked order.
    const RankedRows& order(const SearchCaches& caches, const Scope& scope) const {
        const auto found = orders.find(scope.key);
        if (found != orders.end()) return found->second;
        return orders
            .emplace(scope.key, scope.rows ? RankedRows(caches.tiers, distances, *scope.rows)
                                           : RankedRows(caches.tiers, distances))
            .first->second;
    }

    mutable std::map<std::int64_t, RankedRows> orders;  // by Scope::key
};

constexpr std::string_view GUIDANCE_KIND = "guidance";

class Searcher {
  public:
    explicit Searcher(const EmergencyIndex& index) : index_(index), caches_(index.caches()) {}

    std::optional<Ranking> rank(std::string_view need) const {
        if (index_.size() == 0) return std::nullopt;
        const auto vector = index_.encoder().encode(need.empty() ? DEFAULT_NEED : need);
        if (!vector) return std::nullopt;
        return Ranking{.need = std::string(need.empty() ? DEFAULT_NEED : need),
                       .distances = pellix::hamming_batch(index_.index(), pellix::quantize(*vector)),
                       .orders = {}};
    }

    Json semantic_result(std::uint32_t row, const Ranking& ranking) const {
        Json result = index_.record(row);
        const int hamming = ranking.distances[row];
        result["hamming"] = hamming;
        result["richness_tier"] = caches_->tiers[row];
        result["confidence"] = round_decimal(pellix::distance_to_confidence(hamming), 3);
        return result;
    }

    std::vector<Json> search(const std::optional<Ranking>& ranking, std::size_t k,
                             std::optional<std::string_view> kind, const PlaceParts& place) const {
        std::vector<Json> results;
        if (!ranking || k == 0) return results;
        const RecordStore& records = index_.records();
        Scope scope;
        if (kind) {
            const auto kind_id = records.pool().find(*kind);
            if (!kind_id) return results;  // no record has that kind
            scope = Scope::kind(*caches_, records, *kind_id);
        }
        PlaceMatcher matcher(place, *caches_);
        if (!matcher.can_match()) return results;
        const bool guidance = kind == GUIDANCE_KIND;
        const std::size_t wanted = guidance ? std::max(k, GUIDANCE_RERANK_POOL) : k;
        std::vector<std::uint32_t> rows = first_rows(*ranking, scope, matcher, wanted);
        if (guidance) rerank(*ranking, rows, k);
        for (const std::uint32_t row : rows) results.push_back(semantic_result(row, *ranking));
        return results;
    }

    // The first `wanted` rows of the ranked order over `scope` that pass the place filter. A
    // filter that few rows pass makes that walk read far down the order, so past its first
    // rows the rows that pass are gathered directly and ranked alone.
    std::vector<std::uint32_t> first_rows(const Ranking& ranking, const Scope& scope,
                                          PlaceMatcher& matcher, std::size_t wanted) const {
        std::vector<std::uint32_t> rows;
        const RankedRows& order = ranking.order(*caches_, scope);
        for (std::size_t i = 0; rows.size() < wanted; ++i) {
            if (i == WALK_BEFORE_GATHERING && matcher.filters())
                return best_passing(ranking, scope, matcher, wanted);
            const auto row = order.at(i);
            if (!row) break;
            if (matcher.accepts(index_.records().fields(*row))) rows.push_back(*row);
        }
        return rows;
    }

    // The same rows as first_rows, from every row of the scope that passes the filter: the
    // filter's own rows when they are fewer than the scope's.
    std::vector<std::uint32_t> best_passing(const Ranking& ranking, const Scope& scope,
                                            PlaceMatcher& matcher, std::size_t wanted) const {
        const RecordStore& records = index_.records();
        std::vector<std::pair<int, std::uint32_t>> passing;  // rank key and row
        const auto consider = [&](std::uint32_t row) {
            if (row >= ranking.distances.size()) return;  // a row the signature table lacks
            if (matcher.accepts(records.fields(row))) {
                passing.emplace_back(rank_key(caches_->tiers[row], ranking.distances[row]), row);
            }
        };
        const std::size_t scope_size = scope.rows ? scope.rows->size() : records.size();
        const auto [place_rows, place_count] = matcher.narrowest_rows();
        if (place_count < scope_size) {
            for (const auto list : place_rows) {
                for (const std::uint32_t row : list) {
                    if (!scope.holds || scope.holds(row)) consider(row);
                }
            }
        } else if (scope.rows) {
            for (const std::uint32_t row : *scope.rows) consider(row);
        } else {
            for (std::uint32_t row = 0; row < records.size(); ++row) consider(row);
        }
        const std::size_t kept = std::min(wanted, passing.size());
        std::partial_sort(passing.begin(), passing.begin() + static_cast<std::ptrdiff_t>(kept),
                          passing.end());
        std::vector<std::uint32_t> rows;
        for (std::size_t i = 0; i < kept; ++i) rows.push_back(passing[i].second);
        return rows;
    }

    // Re-orders guidance rows found by signature by the finer score, keeping the best k.
    void rerank(const Ranking& ranking, std::vector<std::uint32_t>& rows, std::size_t k) const {
        std::vector<RerankCandidate> candidates;
        candidates.reserve(rows.size());
        for (const std::uint32_t row : rows) {
            candidates.push_back({row, ranking.distances[row]});
        }
        caches_->guidance_terms(index_.records()).rerank(ranking.need, candidates);
        rows.clear();
        for (std::size_t i = 0; i < std::min(k, candidates.size()); ++i) {
            rows.push_back(candidates[i].row);
        }
    }

    std::map<std::string, std::vector<Json>> search_lanes(const std::optional<Ranking>& ranking,
                                                          std::size_t k,
                                                          const std::vector<std::string>& lanes,
                                                          const PlaceParts& place) const {
        std::map<std::string, std::vector<Json>> results;
        // Rows of each requested lane, up to its capacity: k, or the re-rank pool for guidance.
        std::vector<std::vector<std::uint32_t>> rows(LANE_NAMES.size());
        std::vector<std::size_t> capacity(LANE_NAMES.size(), 0);
        std::size_t wanted = 0;
        for (const std::string& name : lanes) {
            results[name];
            const auto lane = lane_named(name);
            if (lane && capacity[static_cast<std::size_t>(*lane)] == 0) {
                capacity[static_cast<std::size_t>(*lane)] =
                    *lane == Lane::Guidance ? std::max(k, GUIDANCE_RERANK_POOL) : k;
                ++wanted;
            }
        }
        if (!ranking || k == 0 || wanted == 0) return results;
        PlaceMatcher matcher(place, *caches_);
        if (!matcher.can_match()) return results;
        // Each lane reads its own rows in ranked order, so a lane that fills late never makes
        // the others read on.
        for (std::size_t lane = 0; lane < LANE_NAMES.size(); ++lane) {
            if (capacity[lane] == 0) continue;
            rows[lane] = first_rows(*ranking, Scope::lane(*caches_, lane), matcher, capacity[lane]);
        }
        auto& guidance = rows[static_cast<std::size_t>(Lane::Guidance)];
        if (!guidance.empty()) rerank(*ranking, guidance, k);
        for (const std::string& name : lanes) {
            const auto lane = lane_named(name);
            if (!lane) continue;
            auto& list = results[name];
            if (!list.empty()) continue;  // a lane named twice
            for (const std::uint32_t row : rows[static_cast<std::size_t>(*lane)]) {
                list.push_back(semantic_result(row, *ranking));
            }
        }
        return results;
    }

    // Routes the need, searches the routed lanes and merges them; notes the route in `report`.
    std::vector<Json> routed(const std::optional<Ranking>& ranking, std::string_view need,
                             std::string_view location, std::size_t k, const PlaceParts& place,
                             Json& report) const {
        const Route plan = route(need, location);
        report["routed_lanes"] = plan.lanes;
        report["route_reason"] = plan.reason;
        return interleave(search_lanes(ranking, k, plan.lanes, place), plan, k);
    }

    std::vector<Json> nearest(double latitude, double longitude, std::size_t k,
                              std::string_view kind, std::string_view need) const;

  private:
    const EmergencyIndex& index_;
    std::shared_ptr<const SearchCaches> caches_;
};

std::vector<Json> Searcher::nearest(double latitude, double longitude, std::size_t k,
                                    std::string_view kind, std::string_view need) const {
    const RecordStore& records = index_.records();
    std::optional<std::uint32_t> kind_id;
    if (!kind.empty()) {
        kind_id = records.pool().find(kind);
        if (!kind_id) return {};
    }
    // Only the head of the order is ever used: the pool, or the first k.
    const std::vector<NearCandidate> candidates = caches_->spatial.nearest(
        records, latitude, longitude, std::max(NEAR_POOL, k), kind_id);

    std::vector<NearCandidate> pool;
    const double radius = near_radius_km(kind);
    for (std::size_t i = 0; i < std::min(NEAR_POOL, candidates.size()); ++i) {
        if (candidates[i].distance <= radius) pool.push_back(candidates[i]);
    }

    std::vector<NearCandidate> chosen;
    std::vector<std::int32_t> hamming;  // of the chosen, when the need re-rank ran
    std::optional<std::vector<float>> vector;
    if (!need.empty() && pool.size() > k && index_.size() > 0)
        vector = index_.encoder().encode(need);
    if (vector) {
        // Relevance reorders the local pool but never drops its nearest members.
        const auto query = pellix::quantize(*vector);
        pellix::SignatureTable rows;
        std::vector<std::uint8_t> tiers;
        for (const NearCandidate& c : pool) {
            rows.append_row(index_.index().row(c.row));
            tiers.push_back(caches_->tiers[c.row]);
        }
        const auto distances = pellix::hamming_batch(rows, query);
        const auto order = ranked_order(tiers, distances);
        std::vector<bool> kept(pool.size(), false);
        std::vector<std::size_t> picked;
        for (std::size_t i = 0; i < std::min(NEAREST_KEPT, k); ++i) {
            kept[i] = true;
            picked.push_back(i);
        }
        for (const std::uint32_t i : order) {
            if (picked.size() == k) break;
            if (kept[i]) continue;
            kept[i] = true;
            picked.push_back(i);
        }
        std::sort(picked.begin(), picked.end());  // pool positions are the bound order
        for (const std::size_t i : picked) {
            chosen.push_back(pool[i]);
            hamming.push_back(distances[i]);
        }
    } else {
        chosen.assign(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min(k, candidates.size())));
    }

    std::vector<Json> results;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const NearCandidate& c = chosen[i];
        Json result = index_.record(c.row);
        result["distance_km"] = round_decimal(c.distance, 1);
        const std::string_view precision = records.text(records.fields(c.row).geo_precision);
        if (precision == PRECISION_CITY || precision == PRECISION_COUNTY) {
            result["distance_max_km"] = round_decimal(c.bound, 1);
        }
        if (!hamming.empty()) result["hamming"] = hamming[i];
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace

double near_radius_km(std::string_view kind) {
    if (kind == "hospital" || kind == "veterinary") return 40.0;
    return 150.0;  // shelters, emergency resources, anything else
}

std::vector<Json> EmergencyIndex::search(std::string_view need, std::size_t k,
                                         std::optional<std::string_view> kind,
                                         const PlaceParts& place) const {
    const Searcher searcher(*this);
    return searcher.search(searcher.rank(need), k, kind, place);
}

std::map<std::string, std::vector<Json>> EmergencyIndex::search_lanes(
    std::string_view need, std::size_t k, const std::vector<std::string>& lanes,
    const PlaceParts& place) const {
    const Searcher searcher(*this);
    return searcher.search_lanes(lanes.empty() ? std::nullopt : searcher.rank(need), k, lanes,
                                 place);
}

std::vector<Json> EmergencyIndex::nearest_coords(double latitude, double longitude, std::size_t k,
                                                 std::string_view kind,
                                                 std::string_view need) const {
    return Searcher(*this).nearest(latitude, longitude, k, kind, need);
}

QueryAnswer EmergencyIndex::query_ex(std::string_view need, std::optional<std::string_view> kind,
                                     std::string_view location, std::size_t k) const {
    if (kind && trim(*kind).empty()) kind.reset();
    const std::string_view wanted = trim(need);
    const std::string_view place_text = trim(location);
    // The text that is searched: the need, else the kind's name, else the default.
    const std::string_view q = !wanted.empty() ? wanted : kind ? *kind : DEFAULT_NEED;

    const Searcher searcher(*this);
    std::optional<Ranking> ranking;
    bool ranked = false;
    const auto ranking_for_q = [&]() -> const std::optional<Ranking>& {
        if (!ranked) ranking = searcher.rank(q);
        ranked = true;
        return ranking;
    };
    QueryAnswer answer{.results = {}, .report = Json{{"location_resolved", nullptr}}};
    Json& report = answer.report;
    // Filtered by kind, or routed across lanes when no kind is named.
    const auto search_with = [&](const PlaceParts& place) {
        return kind ? searcher.search(ranking_for_q(), k, kind, place)
                    : searcher.routed(ranking_for_q(), q, location, k, place, report);
    };

    if (place_text.empty()) {
        answer.results = search_with({});
        return answer;
    }

    report["location_resolved"] = false;
    std::optional<std::pair<double, double>> point = parse_location(place_text);
    const bool typed = point.has_value();
    if (!typed && read_number_pair(place_text)) {
        // Coordinates out of range are a typing slip, not a place name to look up.
        report["location_unplaceable"] = true;
        report["location_warning"] = quote_typed_text(location) + OUT_OF_RANGE_WARNING;
        answer.results = search_with({});
        return answer;
    }
    if (typed) {
        report["location_resolved"] = true;
        report["location_precision"] = "coordinates";
    } else if (geo_dir()) {
        if (const auto fix = resolve_place(place_text, *geo_dir())) {
            point = std::pair{fix->latitude, fix->longitude};
            report["location_resolved"] = true;
            report["location_precision"] = fix->precision;
        }
    }
    if (point && ((kind && uses_coordinates(*kind)) || (typed && !kind))) {
        report["location_coords"] =
            Json::array({round_decimal(point->first, 5), round_decimal(point->second, 5)});
        answer.results =
            searcher.nearest(point->first, point->second, k, kind ? *kind : "shelter", wanted);
        return answer;
    }

    const PlaceParts parts = parse_place(place_text, caches()->places);
    if (!parts.empty()) {
        answer.results = search_with(parts);
        if (!answer.results.empty()) {
            report["location_resolved"] = true;
            report["location_precision"] = parts.keys() + " match";
            report["location_parts"] = parts.to_json();
            return answer;
        }
    }
    const std::string whole = lower_text(place_text);
    for (const auto& [key, member] :
         {std::pair{"city", &PlaceParts::city}, std::pair{"state", &PlaceParts::state},
          std::pair{"country", &PlaceParts::country}}) {
        PlaceParts single;
        single.*member = whole;
        answer.results = search_with(single);
        if (!answer.results.empty()) {
            report["location_resolved"] = true;
            report["location_precision"] = std::string(key) + " match";
            report["location_parts"] = single.to_json();
            return answer;
        }
    }

    report["location_unplaceable"] = true;
    report["location_warning"] =
        "Could not determine where " + quote_typed_text(location) + UNPLACEABLE_WARNING;
    answer.results = search_with({});
    return answer;
}

std::vector<Json> EmergencyIndex::query(std::string_view need, std::optional<std::string_view> kind,
                                        std::string_view location, std::size_t k) const {
    return query_ex(need, kind, location, k).results;
}

}  // namespace calvadi::emergency
