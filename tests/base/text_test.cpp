#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace calvadi {
namespace {

TEST(RoundDecimal, RoundsTheExactBinaryValueWithTiesToEven) {
    const struct {
        double value;
        int digits;
        double rounded;
    } cases[] = {
        {0.0625, 3, 0.062},  // an exact tie: to even
        {0.0635, 3, 0.064},  // just above .0635 in binary
        {2.675, 2, 2.67},    // just below 2.675 in binary
        {0.5, 0, 0.0},      {1.5, 0, 2.0}, {-2.5, 0, -2.0}, {46.78912345, 5, 46.78912},
        {12.05, 1, 12.1},  // 12.05 is just above in binary
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_decimal(c.value, c.digits), c.rounded) << c.value << " to " << c.digits;
    }
    EXPECT_TRUE(std::isnan(round_decimal(NAN, 2)));
}

}  // namespace
}  // namespace calvadi
