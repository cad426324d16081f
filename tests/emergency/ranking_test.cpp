#include "emergency/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace calvadi::emergency {
namespace {

// The order a stable sort by tier * 100000 + distance gives.
std::vector<std::uint32_t> reference_order(const std::vector<std::uint8_t>& tiers,
                                           const std::vector<std::int32_t>& distances) {
    std::vector<std::uint32_t> order(tiers.size());
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return tiers[a] * TIER_STRIDE + distances[a] < tiers[b] * TIER_STRIDE + distances[b];
    });
    return order;
}

TEST(RankedOrder, IsTheStableSortOrderOnRandomTables) {
    std::mt19937 random(7);
    for (const std::size_t rows : {0, 1, 2, 17, 1000, 20000}) {
        for (const int distinct_distances : {1, 3, 513}) {  // few keys: many ties to keep stable
            std::uniform_int_distribution<int> tier(0, 3);
            std::uniform_int_distribution<int> distance(0, distinct_distances - 1);
            std::vector<std::uint8_t> tiers(rows);
            std::vector<std::int32_t> distances(rows);
            for (std::size_t i = 0; i < rows; ++i) {
                tiers[i] = static_cast<std::uint8_t>(tier(random));
                distances[i] = distance(random) * (512 / std::max(1, distinct_distances - 1));
            }
            EXPECT_EQ(ranked_order(tiers, distances), reference_order(tiers, distances))
                << rows << " rows, " << distinct_distances << " distances";
        }
    }
}

TEST(RankedOrder, RowsReadInTurnFollowTheSameOrderAcrossEveryRun) {
    std::mt19937 random(11);
    // Past the first sorted run and the ones after it, with many ties.
    for (const std::size_t rows : {0, 1, 4095, 4096, 4097, 60000}) {
        std::uniform_int_distribution<int> tier(0, 3);
        std::uniform_int_distribution<int> distance(0, 40);
        std::vector<std::uint8_t> tiers(rows);
        std::vector<std::int32_t> distances(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            tiers[i] = static_cast<std::uint8_t>(tier(random));
            distances[i] = distance(random);
        }
        const RankedRows ranked(tiers, distances);
        std::vector<std::uint32_t> read;
        for (std::size_t i = 0; const auto row = ranked.at(i); ++i) read.push_back(*row);
        EXPECT_EQ(read, reference_order(tiers, distances)) << rows << " rows";
        EXPECT_EQ(ranked.at(rows), std::nullopt);
        if (rows > 0) {
            EXPECT_EQ(ranked.at(0), read[0]);  // reading again starts over
        }
    }
}

TEST(RankedOrder, RowsOfASubsetFollowTheFullOrderWithTheOthersLeftOut) {
    std::mt19937 random(13);
    const std::size_t rows = 20000;
    std::uniform_int_distribution<int> tier(0, 3);
    std::uniform_int_distribution<int> distance(0, 30);
    std::vector<std::uint8_t> tiers(rows);
    std::vector<std::int32_t> distances(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        tiers[i] = static_cast<std::uint8_t>(tier(random));
        distances[i] = distance(random);
    }
    const auto full = reference_order(tiers, distances);
    // Empty, sparse, and dense enough to read past the first sorted run.
    for (const double share : {0.0, 0.001, 0.3, 1.0}) {
        std::vector<std::uint32_t> subset;
        std::vector<bool> member(rows, false);
        std::bernoulli_distribution pick(share);
        for (std::uint32_t i = 0; i < rows; ++i) {
            if (pick(random)) {
                subset.push_back(i);
                member[i] = true;
            }
        }
        std::vector<std::uint32_t> expected;
        for (const std::uint32_t row : full) {
            if (member[row]) expected.push_back(row);
        }
        const RankedRows ranked(tiers, distances, subset);
        std::vector<std::uint32_t> read;
        for (std::size_t i = 0; const auto row = ranked.at(i); ++i) read.push_back(*row);
        EXPECT_EQ(read, expected) << share;
    }
}

TEST(RankedOrder, EveryRicherTierComesFirstWhateverTheDistance) {
    const std::vector<std::uint8_t> tiers = {1, 0, 1, 0};
    const std::vector<std::int32_t> distances = {0, 512, 3, 511};
    EXPECT_EQ(ranked_order(tiers, distances), (std::vector<std::uint32_t>{3, 1, 0, 2}));
}

}  // namespace
}  // namespace calvadi::emergency
