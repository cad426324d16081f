#include "emergency/search_caches.h"

#include "base/text.h"
#include "emergency/place_text.h"

namespace calvadi::emergency {

RowsByText::RowsByText(std::size_t texts, std::span<const std::uint32_t> text_of_row)
    : start_(texts + 1, 0), rows_(text_of_row.size()) {
    for (const std::uint32_t text : text_of_row) ++start_[text + 1];
    for (std::size_t t = 1; t <= texts; ++t) start_[t] += start_[t - 1];
    std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
    for (std::size_t row = 0; row < text_of_row.size(); ++row) {
        rows_[next[text_of_row[row]]++] = static_cast<std::uint32_t>(row);
    }
}

std::shared_ptr<const SearchCaches> build_search_caches(const RecordStore& records) {
    auto caches = std::make_shared<SearchCaches>();
    const std::size_t n = records.size();
    caches->record_count = n;
    caches->tiers.resize(n);
    caches->lanes.resize(n);

    // Kinds and places are interned, so each distinct value is looked at once.
    const StringPool& pool = records.pool();
    std::vector<std::int8_t> lane_of_id(pool.size(), NO_LANE);
    for (std::uint32_t id = 0; id < pool.size(); ++id) {
        if (const auto lane = lane_of(pool.text(id)))
            lane_of_id[id] = static_cast<std::int8_t>(*lane);
    }
    std::vector<bool> country_ids(pool.size()), state_ids(pool.size()), city_ids(pool.size());
    std::vector<std::uint32_t> kinds(n), countries(n), states(n), cities(n);
    for (std::size_t i = 0; i < n; ++i) {
        const RecordFields& f = records.fields(i);
        caches->tiers[i] = f.tier;
        caches->lanes[i] = lane_of_id[f.kind];
        if (caches->lanes[i] != NO_LANE) {
            caches->lane_rows[static_cast<std::size_t>(caches->lanes[i])].push_back(
                static_cast<std::uint32_t>(i));
        }
        kinds[i] = f.kind;
        countries[i] = f.country;
        states[i] = f.state;
        cities[i] = f.city;
        country_ids[f.country] = true;
        state_ids[f.state] = true;
        city_ids[f.city] = true;
    }
    caches->lowered.resize(pool.size());
    const auto gather = [&](const std::vector<bool>& used, std::vector<std::uint32_t>& ids,
                            std::unordered_set<std::string>& vocabulary) {
        for (std::uint32_t id = 1; id < used.size(); ++id) {
            if (!used[id]) continue;
            ids.push_back(id);
            if (caches->lowered[id].empty()) caches->lowered[id] = lower_text(pool.text(id));
            std::string value = lower_text(trim(pool.text(id)));
            if (!value.empty()) vocabulary.insert(std::move(value));
        }
    };
    gather(country_ids, caches->country_ids, caches->places.countries);
    gather(state_ids, caches->state_ids, caches->places.states);
    gather(city_ids, caches->city_ids, caches->places.cities);
    caches->kind_rows = RowsByText(pool.size(), kinds);
    caches->country_rows = RowsByText(pool.size(), countries);
    caches->state_rows = RowsByText(pool.size(), states);
    caches->city_rows = RowsByText(pool.size(), cities);
    caches->spatial = SpatialIndex::build(records);
    return caches;
}

}  // namespace calvadi::emergency
