// What every search reads per record, gathered into flat arrays once per record count: the
// richness tier and the lane of each row, the rows of each lane and kind, the place names the
// corpus knows, and the records' positions in a spatial index. Built on the first search
// and rebuilt only when records were added; readers hold the arrays they started with, so a
// rebuild never changes a search under way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "emergency/guidance_rerank.h"
#include "emergency/lanes.h"
#include "emergency/record_lookup.h"
#include "emergency/record_store.h"
#include "emergency/spatial_index.h"

namespace calvadi::emergency {

inline constexpr std::int8_t NO_LANE = -1;

// The rows holding each interned text in one field (the kind, the city...), ascending, in one
// flat array.
class RowsByText {
  public:
    RowsByText() = default;
    // `text_of_row` holds the field's text of each row; every text is below `texts`.
    RowsByText(std::size_t texts, std::span<const std::uint32_t> text_of_row);

    std::span<const std::uint32_t> rows_of(std::uint32_t text) const {
        if (text + 1 >= start_.size()) return {};
        return std::span(rows_).subspan(start_[text], start_[text + 1] - start_[text]);
    }

  private:
    std::vector<std::uint32_t> start_;  // where each text's rows begin, and the end
    std::vector<std::uint32_t> rows_;
};

// Distinct trimmed, lower-cased place texts of the corpus.
struct PlaceVocabulary {
    std::unordered_set<std::string> countries;
    std::unordered_set<std::string> states;
    std::unordered_set<std::string> cities;
};

struct SearchCaches {
  public:
    std::size_t record_count = 0;
    std::vector<std::uint8_t> tiers;  // richness tier of each row
    std::vector<std::int8_t> lanes;   // Lane number of each row, NO_LANE outside every lane
    // The rows of each lane and of each kind, ascending: a search confined to one ranks those
    // rows alone instead of reading past every other row of the order.
    std::array<std::vector<std::uint32_t>, LANE_NAMES.size()> lane_rows;
    RowsByText kind_rows;
    PlaceVocabulary places;
    // For place filters: the interned texts each place field holds (empty text left out), and
    // the lower-cased form of every interned text used as a place.
    std::vector<std::uint32_t> country_ids;
    std::vector<std::uint32_t> state_ids;
    std::vector<std::uint32_t> city_ids;
    std::vector<std::string> lowered;
    // The rows of each place text, for a filter that few rows pass.
    RowsByText country_rows;
    RowsByText state_rows;
    RowsByText city_rows;
    SpatialIndex spatial;  // positioned records, for the nearest-records search

    // Guides by document and resources by id, gathered on first use (see RecordLookup).
    const RecordLookup& lookup(const RecordStore& records) const {
        std::call_once(lookup_once_, [&] { lookup_ = RecordLookup::build(records); });
        return lookup_;
    }

    // The guidance passages' term counts for the second stage of a guidance search, counted on
    // first use; a record set that grows gets fresh counts with its fresh caches.
    const GuidanceTerms& guidance_terms(const RecordStore& records) const {
        std::call_once(terms_once_, [&] { terms_ = GuidanceTerms::build(records); });
        return terms_;
    }

  private:
    mutable std::once_flag lookup_once_;
    mutable RecordLookup lookup_;
    mutable std::once_flag terms_once_;
    mutable GuidanceTerms terms_;
};

std::shared_ptr<const SearchCaches> build_search_caches(const RecordStore& records);

}  // namespace calvadi::emergency
