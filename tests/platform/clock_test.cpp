// Local time: fixed offsets through the test override, and the system zone's
// breakdown agreeing with the offset it reports.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace vqs::platform {
namespace {

// Clears the override whatever a test did.
class ClockTest : public ::testing::Test {
protected:
    void TearDown() override { set_utc_offset_override(std::nullopt); }
};

struct Breakdown {
    std::int64_t epoch;
    int offset;
    int year, month, day, hour, minute, second;
};

TEST_F(ClockTest, OverrideGivesKnownBreakdowns) {
    const Breakdown cases[] = {
        {0, 0, 1970, 1, 1, 0, 0, 0},
        {-1, 0, 1969, 12, 31, 23, 59, 59},
        {0, -7 * 3600, 1969, 12, 31, 17, 0, 0},
        {1700000000, 3600, 2023, 11, 14, 23, 13, 20},
        {1700000000, -7 * 3600, 2023, 11, 14, 15, 13, 20},
        {951782400, 0, 2000, 2, 29, 0, 0, 0},
        {-31622400, 3600, 1968, 12, 31, 1, 0, 0},
        {4102444800, 5 * 3600 + 1800, 2100, 1, 1, 5, 30, 0},
    };
    for (const auto& c : cases) {
        set_utc_offset_override(c.offset);
        const auto local = local_time(c.epoch);
        ASSERT_OK(local);
        EXPECT_EQ(local->year, c.year) << c.epoch << " " << c.offset;
        EXPECT_EQ(local->month, c.month) << c.epoch << " " << c.offset;
        EXPECT_EQ(local->day, c.day) << c.epoch << " " << c.offset;
        EXPECT_EQ(local->hour, c.hour) << c.epoch << " " << c.offset;
        EXPECT_EQ(local->minute, c.minute) << c.epoch << " " << c.offset;
        EXPECT_EQ(local->second, c.second) << c.epoch << " " << c.offset;
        EXPECT_EQ(local->utc_offset_seconds, c.offset);
    }
}

TEST_F(ClockTest, ClearingTheOverrideReturnsToTheSystemZone) {
    set_utc_offset_override(12 * 3600 + 2700);
    ASSERT_EQ(local_time(0)->utc_offset_seconds, 12 * 3600 + 2700);
    set_utc_offset_override(std::nullopt);
    const auto local = local_time(0);
    ASSERT_OK(local);
    // No real zone has ever used +12:45 at the epoch (Chatham used +12:15).
    EXPECT_NE(local->utc_offset_seconds, 12 * 3600 + 2700);
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil), to check a breakdown independently of the C library.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

TEST_F(ClockTest, SystemZoneBreakdownMatchesItsOffset) {
    for (const std::int64_t epoch : {std::int64_t{0}, std::int64_t{1700000000},
                                     std::int64_t{1720000000}, std::int64_t{1735689600}}) {
        const auto local = local_time(epoch);
        ASSERT_OK(local);
        const std::int64_t seconds =
            days_from_civil(local->year, local->month, local->day) * 86400 + local->hour * 3600 +
            local->minute * 60 + local->second;
        EXPECT_EQ(seconds - local->utc_offset_seconds, epoch) << epoch;
        EXPECT_LE(std::abs(local->utc_offset_seconds), 14 * 3600) << epoch;
    }
}

TEST_F(ClockTest, PosixTzVariableChangesTheZoneAtOnce) {
    // Windows' C runtime ignores POSIX TZ rules: that is why the override exists.
    if (std::string_view(executable_suffix()) == ".exe") GTEST_SKIP() << "TZ is POSIX-only";
    {
        test::ScopedEnv tz("TZ", "IST-05:30");
        const auto local = local_time(0);
        ASSERT_OK(local);
        EXPECT_EQ(local->utc_offset_seconds, 5 * 3600 + 1800);
        EXPECT_EQ(local->hour, 5);
        EXPECT_EQ(local->minute, 30);
    }
    {
        test::ScopedEnv tz("TZ", "PST8PDT,M3.2.0,M11.1.0");
        EXPECT_EQ(local_time(1700000000)->utc_offset_seconds, -8 * 3600);  // November
        EXPECT_EQ(local_time(1720000000)->utc_offset_seconds, -7 * 3600);  // July
    }
}

}  // namespace
}  // namespace vqs::platform
