// Local time: fixed offsets through the test override, the system zone's
// breakdown agreeing with the offset it reports, the way back from a local
// date and time, and a zone named in TZ.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"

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

// Seconds since the epoch of a breakdown read as UTC, by <chrono>'s
// calendar, to check a breakdown independently of the system's conversion.
std::int64_t as_utc(const LocalTime& t) {
    using namespace std::chrono;
    const sys_days date{year{t.year} / month{static_cast<unsigned>(t.month)} /
                        day{static_cast<unsigned>(t.day)}};
    return (date + hours{t.hour} + minutes{t.minute} + seconds{t.second})
        .time_since_epoch()
        .count();
}

const std::int64_t k_sample_epochs[] = {0, 1700000000, 1720000000, 1735689600};

TEST_F(ClockTest, SystemZoneBreakdownMatchesItsOffset) {
    for (const std::int64_t epoch : k_sample_epochs) {
        const auto local = local_time(epoch);
        ASSERT_OK(local);
        EXPECT_EQ(as_utc(*local) - local->utc_offset_seconds, epoch) << epoch;
        EXPECT_LE(std::abs(local->utc_offset_seconds), 14 * 3600) << epoch;
    }
}

TEST_F(ClockTest, PosixTzVariableChangesTheZoneAtOnce) {
    // On Windows the system's zone decides, not this process's TZ.
    if (os_family() == OsFamily::windows) GTEST_SKIP() << "TZ is POSIX-only";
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

TEST_F(ClockTest, LocalDateTimeGoesBackToItsMoment) {
    // The system zone: away from clock changes, each breakdown names one moment.
    for (const std::int64_t epoch : k_sample_epochs) {
        const auto local = local_time(epoch);
        ASSERT_OK(local);
        const auto back = local_to_epoch(*local);
        ASSERT_OK(back);
        EXPECT_EQ(*back, epoch);
    }
    // Fixed offsets: the breakdown read as UTC, less the offset.
    const struct {
        int offset;
        LocalTime local;
        std::int64_t epoch;
    } cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}, 0},
        {0, {1969, 12, 31, 23, 59, 59}, -1},
        {-8 * 3600, {2026, 12, 16, 23, 0, 0}, 1797490800},
        {5 * 3600 + 1800, {2000, 2, 29, 5, 30, 0}, 951782400},
        {3600, {1968, 12, 31, 1, 0, 0}, -31622400},
    };
    for (const auto& c : cases) {
        set_utc_offset_override(c.offset);
        const auto back = local_to_epoch(c.local);
        ASSERT_OK(back);
        EXPECT_EQ(*back, c.epoch) << c.epoch;
    }
}

TEST_F(ClockTest, LocalDateTimesThatDoNotExistAreRefused) {
    const LocalTime cases[] = {
        {2030, 2, 29, 10, 0, 0}, {1900, 2, 29, 10, 0, 0}, {2030, 4, 31, 10, 0, 0},
        {2030, 13, 1, 10, 0, 0}, {2030, 0, 1, 10, 0, 0},  {2030, 1, 0, 10, 0, 0},
        {2030, 1, 1, 24, 0, 0},  {2030, 1, 1, 10, 60, 0}, {2030, 1, 1, 10, 0, 60},
        {2030, 1, 1, -1, 0, 0},  {99999, 1, 1, 0, 0, 0},
    };
    for (const std::optional<int> offset : {std::optional<int>(), std::optional<int>(3600)}) {
        set_utc_offset_override(offset);
        for (const auto& c : cases) {
            const auto epoch = local_to_epoch(c);
            EXPECT_FALSE(epoch.ok()) << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                                     << ":" << c.minute << ":" << c.second;
            if (!epoch.ok()) {
                EXPECT_EQ(epoch.error().kind, ErrorKind::invalid_input);
            }
        }
    }
}

// Prints "offset,hour" of local_time for each epoch argument.
VQS_CHILD_MODE(clock_print_local) {
    std::string text;
    for (const auto& arg : args) {
        const auto local = local_time(std::stoll(arg));
        if (!local) return 1;
        text += std::to_string(local->utc_offset_seconds) + "," + std::to_string(local->hour) + " ";
    }
    std::cout << text << std::flush;
    return 0;
}

// TZ naming a zone by its database name, as Unix-like tool sets on Windows
// set it. POSIX reads it as that zone. On Windows the system zone decides and
// a C runtime that read TZ itself would show UTC: the check needs a machine
// whose system zone is that zone, which scripts/test-windows.sh arranges
// for Wine by starting it with this TZ.
TEST_F(ClockTest, ZoneNamedInTzGivesThatZonesRules) {
    if (os_family() == OsFamily::windows && get_env("TZ") != "America/Los_Angeles") {
        GTEST_SKIP() << "needs Wine started with TZ=America/Los_Angeles";
    }
    test::TempDir dir;
    test::ScopedEnv tz("TZ", "America/Los_Angeles");
    ChildOptions options;
    options.stdout_file = dir.path() / "out.txt";
    // 2026-01-15 and 2026-07-15, 20:00 UTC.
    auto child = ChildProcess::start(
        test::self_executable(), {"--vqs-child", "clock_print_local", "1768507200", "1784145600"},
        options);
    ASSERT_OK(child);
    EXPECT_EQ(child->wait_for(std::chrono::seconds(30)), 0);
    EXPECT_EQ(test::read_text(dir.path() / "out.txt"), "-28800,12 -25200,13 ");
}

// args: local times "YYYY MM DD hh mm" each. Prints the epoch of each.
VQS_CHILD_MODE(clock_print_epoch) {
    std::string text;
    for (const auto& arg : args) {
        LocalTime local;
        if (std::sscanf(arg.c_str(), "%d %d %d %d %d", &local.year, &local.month, &local.day,
                        &local.hour, &local.minute) != 5) {
            return 99;
        }
        const auto epoch = local_to_epoch(local);
        if (!epoch) return 1;
        text += std::to_string(*epoch) + " ";
    }
    std::cout << text << std::flush;
    return 0;
}

// Local times at the clock changes resolve as glibc's mktime resolves them
// (tm_isdst = -1) on every system: one the change skips is read in the
// offset before it (02:30 becomes 03:30 summer time), and one it repeats is
// the later of the two moments (standard time). 2026 in Los Angeles: the
// clocks go forward on March 8 and back on November 1.
TEST_F(ClockTest, ClockChangesResolveAsMktimeDoes) {
    if (os_family() == OsFamily::windows && get_env("TZ") != "America/Los_Angeles") {
        GTEST_SKIP() << "needs Wine started with TZ=America/Los_Angeles";
    }
    test::TempDir dir;
    test::ScopedEnv tz("TZ", "America/Los_Angeles");
    ChildOptions options;
    options.stdout_file = dir.path() / "out.txt";
    auto child = ChildProcess::start(test::self_executable(),
                                     {"--vqs-child", "clock_print_epoch", "2026 3 8 2 30",
                                      "2026 11 1 1 30", "2026 3 8 1 30", "2026 3 8 3 30"},
                                     options);
    ASSERT_OK(child);
    EXPECT_EQ(child->wait_for(std::chrono::seconds(30)), 0);
    // 03:30 PDT; 01:30 PST; 01:30 PST; 03:30 PDT.
    EXPECT_EQ(test::read_text(dir.path() / "out.txt"),
              "1772965800 1793525400 1772962200 1772965800 ");
}

}  // namespace
}  // namespace vqs::platform
