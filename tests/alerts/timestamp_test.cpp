#include "alerts/timestamp.h"

#include <gtest/gtest.h>

#include <string>

namespace calvadi::alerts {
namespace {

TEST(Timestamp, ReadsOffsetsAndFractionsAsEpochSeconds) {
    const struct {
        const char* text;
        double seconds;
    } cases[] = {
        {"2025-06-01T12:00:00Z", 1748779200},
        {"2025-06-01T14:00:00+02:00", 1748779200},
        {"2025-06-01T07:30:00-04:30", 1748779200},
        {"2025-06-01t12:00:00z", 1748779200},
        {"2025-06-01 12:00Z", 1748779200},
        {" \t2025-06-01T12:00:00.25Z\n", 1748779200.25},
        {"2025-06-01T12:00:00.000001+00:00", 1748779200.000001},
        {"1969-12-31T23:59:59.5Z", -0.5},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"0001-01-01T00:00:00Z", -62135596800},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"0000-12-31T23:00:00-01:00", -62135596800},  // year 1 once in UTC
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(parse_timestamp(c.text, "issued"), c.seconds) << c.text;
    }
}

TEST(Timestamp, NamesTheFieldInEveryFailure) {
    const struct {
        json::Json value;
        std::string message;
    } cases[] = {
        {5, "issued: expected an ISO-8601 string"},
        {"", "issued: expected an ISO-8601 string"},
        {nullptr, "issued: expected an ISO-8601 string"},
        {"2025-06-01T12:00:00", "issued: timestamp must carry an offset"},
        {"2025-06-01", "issued: timestamp must carry an offset"},
        {" 2025-13-01T00:00:00Z", "issued: unparseable timestamp ' 2025-13-01T00:00:00Z'"},
        {"2025-02-29T00:00:00Z", "issued: unparseable timestamp '2025-02-29T00:00:00Z'"},
        {"2025-06-01T24:00:00Z", "issued: unparseable timestamp '2025-06-01T24:00:00Z'"},
        {"2025-06-01T12:00:60Z", "issued: unparseable timestamp '2025-06-01T12:00:60Z'"},
        {"2025-6-1T12:00:00Z", "issued: unparseable timestamp '2025-6-1T12:00:00Z'"},
        {"2025-06-01T12Z", "issued: unparseable timestamp '2025-06-01T12Z'"},
        {"2025-06-01T12:00:00.Z", "issued: unparseable timestamp '2025-06-01T12:00:00.Z'"},
        {"2025-06-01T12:00:00+0200", "issued: unparseable timestamp '2025-06-01T12:00:00+0200'"},
        {"2025-06-01T12:00:00+24:00", "issued: unparseable timestamp '2025-06-01T12:00:00+24:00'"},
        {"2025-06-01T12:00:00ZZ", "issued: unparseable timestamp '2025-06-01T12:00:00ZZ'"},
        {"2025-06-01Z", "issued: unparseable timestamp '2025-06-01Z'"},
        // Outside the years 1 to 9999 once converted to UTC.
        {"0001-01-01T00:00:00+00:01", "issued: unparseable timestamp '0001-01-01T00:00:00+00:01'"},
        {"9999-12-31T23:59:59-00:01", "issued: unparseable timestamp '9999-12-31T23:59:59-00:01'"},
        {"0000-06-01T00:00:00Z", "issued: unparseable timestamp '0000-06-01T00:00:00Z'"},
    };
    for (const auto& c : cases) {
        try {
            parse_timestamp(c.value, "issued");
            ADD_FAILURE() << "accepted " << c.value.dump();
        } catch (const InvalidTimestamp& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace calvadi::alerts
