// The time parser behind `wyx pulse <when>` and `wyx log --since`: tables of
// texts against a fixed present, in named zones (TZ and the zone database)
// and at fixed offsets.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/when.hpp"
#include "harness/test_home.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/system.hpp"

namespace vqs {
namespace {

using cli::WhenOptions;
using cli::WhenUse;

// 2026-12-18 18:20:30 UTC: 10:20:30 in Los Angeles (PST), 19:20:30 in Berlin (CET).
constexpr std::int64_t k_now = 1797618030;
constexpr std::int64_t k_hour = 3600;
// A day is a flat 86400 seconds here. The expectations built with it (such as k_now + k_day) stay
// clear of clock changes, where a calendar day would be an hour shorter or longer.
constexpr std::int64_t k_day = 86400;

constexpr const char* k_los_angeles = "America/Los_Angeles";
constexpr const char* k_berlin = "Europe/Berlin";

// The second member decides whether a moment before the present is accepted for a due time.
// k_since leaves it false and still takes past moments, so the flag matters only together with
// WhenUse::due.
constexpr WhenOptions k_due{WhenUse::due, false};
constexpr WhenOptions k_due_past{WhenUse::due, true};
constexpr WhenOptions k_since{WhenUse::since, false};

// One row of a table: the text, how it is read, and the expected moment in seconds since the
// epoch. A row that names no present of its own is read against k_now.
struct Case {
    const char* text;
    WhenOptions options;
    std::int64_t expected;
    std::int64_t now = k_now;
};

// Named zones are read from TZ on POSIX; on Windows the system zone decides,
// so there only a Wine started with that TZ can run them.
bool zone_usable(const char* zone) {
    // Ask this before expect_cases runs: that function sets TZ to the same zone, after which the
    // comparison would hold on any Windows.
    return platform::os_family() != platform::OsFamily::windows || platform::get_env("TZ") == zone;
}

// Parses each row with TZ set to the zone for the whole loop. A text that fails to parse ends the
// table, since its value cannot be read; a wrong value is reported and the remaining rows still
// run.
void expect_cases(const char* zone, const std::vector<Case>& cases) {
    test::ScopedEnv tz("TZ", zone);
    for (const auto& c : cases) {
        const auto parsed = cli::parse_when(c.text, c.now, c.options);
        ASSERT_TRUE(parsed.ok()) << zone << " \"" << c.text << "\": " << parsed.error().message;
        // The printed difference points at the kind of mistake: 3600 suggests a wrong zone offset,
        // 86400 a wrong choice of day.
        EXPECT_EQ(*parsed, c.expected)
            << zone << " \"" << c.text << "\" is off by " << (*parsed - c.expected) << " s";
    }
}

TEST(WhenTest, FormsInLosAngeles) {
    if (!zone_usable(k_los_angeles)) GTEST_SKIP() << "needs Wine started with that TZ";
    // A summer present: 2027-07-01 12:00 PDT.
    constexpr std::int64_t summer = 1814468400;
    // 2026-12-31 23:30 PST: the next day is in another month and year.
    constexpr std::int64_t new_year_eve = 1798788600;
    // A bare time of day under k_due means its next occurrence, with the present second still
    // counting as today: at 10:20:30, "10:20:30" gives k_now, while "10:20:29" gives k_now +
    // 86399, tomorrow. Under k_since it means the latest occurrence: "09:00" is today, "12:30" is
    // yesterday. Digits without a sign are epoch seconds, with a sign they are an offset from the
    // present. An explicit offset overrides the zone, and a fraction of a second is dropped.
    // Across the spring change, 01:59 and 03:30 lie 1860 seconds apart, not 5460, because the hour
    // from 02:00 does not exist.
    expect_cases(k_los_angeles, {
                                    {"+90", k_due, k_now + 90},
                                    {"+90s", k_due, k_now + 90},
                                    {"+10m", k_due, k_now + 600},
                                    {"+2h", k_due, k_now + 2 * k_hour},
                                    {"+1d", k_due, k_now + k_day},
                                    {"+1h30m", k_due, k_now + 5400},
                                    {"+1d12h", k_due, k_now + k_day + 12 * k_hour},
                                    {"+2H5M3S", k_due, k_now + 2 * k_hour + 303},
                                    {"+0", k_due, k_now},
                                    {"now", k_due, k_now},
                                    {"1797618030", k_due, k_now},
                                    {"1900000000", k_due, 1900000000},
                                    // A time of day: today while it is to come, else tomorrow.
                                    {"12:30", k_due, 1797625800},
                                    {"9:00", k_due, 1797699600},
                                    {"09:00", k_due, 1797699600},
                                    {"10:20:30", k_due, k_now},
                                    {"10:20:29", k_due, 1797704429},
                                    {"23:00", k_due, 1798873200, new_year_eve},
                                    {"tomorrow 09:00", k_due, 1797699600},
                                    {"Tomorrow 9:00:05", k_due, 1797699605},
                                    {"tomorrow", k_due, 1797667200},
                                    {"tomorrow", k_due, 1798790400, new_year_eve},
                                    {"2026-12-25", k_due, 1798185600},
                                    {"2026-12-25 09:30", k_due, 1798219800},
                                    {"2026-12-25T09:30:15", k_due, 1798219815},
                                    {"2027-07-04 09:00", k_due, 1814716800, summer},
                                    {"2027-07-04", k_due, 1814684400, summer},
                                    {"2026-12-25T09:30:15Z", k_due, 1798191015},
                                    {"2026-12-25t09:30:15z", k_due, 1798191015},
                                    {"2026-12-25T09:30:15.999Z", k_due, 1798191015},
                                    {"2026-12-25 09:30:15+01:00", k_due, 1798187415},
                                    {"2026-12-25T09:30-05:00", k_due, 1798209000},
                                    {"2026-12-25T09:30+0530", k_due, 1798171200},
                                    {"2026-12-25T09:30:00-08", k_due, 1798219800},
                                    // Around the spring change: the hour before and after
                                    // the skipped one.
                                    {"2027-03-14 01:59", k_due, 1805018340},
                                    {"2027-03-14 03:30", k_due, 1805020200},
                                    // Past moments, allowed.
                                    {"-5", k_due_past, k_now - 5},
                                    {"-1h", k_due_past, k_now - k_hour},
                                    {"0", k_due_past, 0},
                                    {"2020-01-01 10:00", k_due_past, 1577901600},
                                    {"today", k_due_past, 1797580800},
                                    // Looking back.
                                    {"-1h", k_since, k_now - k_hour},
                                    {"-3600", k_since, k_now - k_hour},
                                    {"-30m", k_since, k_now - 1800},
                                    {"-1d", k_since, k_now - k_day},
                                    {"-1h30m", k_since, k_now - 5400},
                                    {"12:30", k_since, 1797539400},
                                    {"09:00", k_since, 1797613200},
                                    {"yesterday", k_since, 1797494400},
                                    {"today", k_since, 1797580800},
                                    {"yesterday 12:30", k_since, 1797539400},
                                    {"2026-12-18", k_since, 1797580800},
                                    {"1500", k_since, 1500},
                                    {"+1h", k_since, k_now + k_hour},
                                });
}

// The same texts east of UTC, where it is already 19:20:30. "12:30" therefore falls on the next
// day here although it is still to come in Los Angeles, while the text ending in Z gives the same
// moment in both tables.
TEST(WhenTest, FormsInBerlin) {
    if (platform::os_family() == platform::OsFamily::windows) {
        GTEST_SKIP() << "the system zone decides on Windows";
    }
    // The two March rows sit on either side of the skipped hour: 01:59 and 03:00 are only 60
    // seconds apart.
    expect_cases(k_berlin, {
                               {"12:30", k_due, 1797679800},
                               {"20:00", k_due, 1797620400},
                               {"tomorrow 09:00", k_due, 1797667200},
                               {"2026-12-25", k_due, 1798153200},
                               {"2026-12-25T09:30:15Z", k_due, 1798191015},
                               {"+1h30m", k_due, k_now + 5400},
                               {"20:00", k_since, 1797534000},
                               {"2027-03-28 01:59", k_due, 1806195540},
                               {"2027-03-28 03:00", k_due, 1806195600},
                           });
}

// A local time that a clock change skips or repeats names one of the two
// moments its offsets give, as the system's mktime picks, never an error.
TEST(WhenTest, ClockChangesGiveANeighbouringMoment) {
    // Both candidates come from reading the local time with the offset before and the offset after
    // the change, so they differ by 3600 seconds. For the skipped 02:30 in Los Angeles, UTC-8
    // gives 1805020200, which is the same moment as 03:30 summer time, and UTC-7 gives 1805016600,
    // which is 01:30 winter time. Either is accepted because the choice is left to the system.
    const struct {
        const char* zone;
        const char* text;
        std::int64_t one;
        std::int64_t other;
    } cases[] = {
        {k_los_angeles, "2027-03-14 02:30", 1805020200, 1805016600},  // skipped
        {k_los_angeles, "2027-11-07 01:30", 1825576200, 1825579800},  // repeated
        {k_berlin, "2027-03-28 02:30", 1806197400, 1806193800},       // skipped
        {k_berlin, "2027-10-31 02:30", 1824942600, 1824946200},       // repeated
    };
    for (const auto& c : cases) {
        // Windows takes its rules from the system zone alone.
        if (platform::os_family() == platform::OsFamily::windows) continue;
        test::ScopedEnv tz("TZ", c.zone);
        // k_due is enough here: all four local times lie in 2027, after k_now, so none can be
        // refused as past.
        const auto parsed = cli::parse_when(c.text, k_now, k_due);
        ASSERT_TRUE(parsed.ok()) << c.zone << " " << c.text << ": " << parsed.error().message;
        EXPECT_TRUE(*parsed == c.one || *parsed == c.other)
            << c.zone << " " << c.text << ": " << *parsed;
    }
}

// The same forms at a fixed offset, which every platform can set.
TEST(WhenTest, LocalFormsFollowAFixedOffset) {
    // Clears the override in a destructor, so that it is also cleared when an ASSERT leaves the
    // test early. Otherwise the offset would stay in force for whatever test runs next.
    struct Reset {
        ~Reset() { platform::set_utc_offset_override(std::nullopt); }
    } reset;
    const struct {
        // Seconds east of UTC, subtracted from the local time to get the moment: 18:04:56 at 5 *
        // 3600 + 1800 is 12:34:56 UTC. The same text with a Z ignores the offset and lands 19800
        // seconds later.
        int offset;
        const char* text;
        WhenOptions options;
        std::int64_t expected;
    } cases[] = {
        {0, "18:30", k_due, 1797618600},
        {0, "18:20", k_due, 1797618000 + k_day},
        {0, "18:30", k_since, 1797618600 - k_day},
        {-8 * 3600, "2026-12-16 23:00", k_due_past, 1797490800},
        {5 * 3600 + 1800, "2030-06-15T18:04:56", k_due, 1907757296},
        {5 * 3600 + 1800, "2030-06-15T18:04:56Z", k_due, 1907777096},
        {-7 * 3600, "tomorrow", k_due, 1797663600},
        {-7 * 3600, "yesterday 23:59:59", k_since, 1797577199},
    };
    for (const auto& c : cases) {
        // Set anew for each row before parsing, as the rows do not share one offset.
        platform::set_utc_offset_override(c.offset);
        const auto parsed = cli::parse_when(c.text, k_now, c.options);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected) << c.text << " at offset " << c.offset;
    }
}

// A due time before the present is refused unless past times are allowed;
// a lower bound may lie anywhere.
TEST(WhenTest, PastDueTimesAreRefusedUnlessAllowed) {
    // At offset 0 the local day is the UTC day, so "today" and "2026-12-18" mean midnight,
    // 18:20:30 before k_now.
    platform::set_utc_offset_override(0);
    struct Reset {
        ~Reset() { platform::set_utc_offset_override(std::nullopt); }
    } reset;
    // Several rows miss the present by one second: "-1", "1797618029" and the two full timestamps,
    // of which 19:20:29+01:00 is 18:20:29 UTC. It looks later than the present as text, so the
    // comparison has to be made on the resolved moment. A bare time of day would not belong here,
    // since k_due moves it to tomorrow.
    for (const char* text :
         {"-5", "-1", "-1h", "-3600", "0", "1797618029", "2020-01-01 10:00", "2026-12-18", "today",
          "yesterday", "yesterday 23:00", "2026-12-18T18:20:29Z", "2026-12-18T19:20:29+01:00"}) {
        const auto refused = cli::parse_when(text, k_now, k_due);
        ASSERT_FALSE(refused.ok()) << text << " gave " << *refused;
        // Malformed text yields the same kind, so only the ending of the message tells a past time
        // from an unreadable one.
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
        EXPECT_TRUE(refused.error().message.ends_with("is in the past")) << refused.error().message;
        // The same text must parse once past times are allowed, which shows that the refusal came
        // from the moment and not from the form.
        EXPECT_TRUE(cli::parse_when(text, k_now, k_due_past).ok()) << text;
        EXPECT_TRUE(cli::parse_when(text, k_now, k_since).ok()) << text;
        // The form earlier callers use keeps accepting them.
        EXPECT_TRUE(cli::parse_when(text, k_now).ok()) << text;
    }
}

TEST(WhenTest, RejectsMalformedAndImpossibleTimes) {
    platform::set_utc_offset_override(0);
    struct Reset {
        ~Reset() { platform::set_utc_offset_override(std::nullopt); }
    } reset;
    // Some rows are close to accepted forms. A lone number after a sign counts as seconds, but
    // "+1h30" lacks a unit after one was used. A one-digit hour is fine in "9:00" yet not after a
    // date, a fraction needs seconds before it, and "tomorrow" takes exactly one space before the
    // time. The long numbers probe 64-bit overflow at different steps: 9223372036854775808 is one
    // above the largest value, the rows with h and d overflow when multiplied by the unit, and
    // "+9223372036854775807" fits but overflows when added to the present.
    const char* const cases[] = {
        "",
        "+",
        "-",
        "+s",
        "+-5",
        "--5",
        "+1.5h",
        "+5w",
        "+1h30",
        "+h1",
        "5s",
        "abc",
        "12abc",
        " 12",
        "12 ",
        "nowish",
        "9223372036854775808",
        "+99999999999999999999",
        "+9223372036854775807h",
        "+9223372036854775807",
        "-9223372036854775807d",
        "2030-06-15 12",
        "2030-06-15_12:34",
        "2030-6-15 12:34:00",
        "2030-06-15 9:30",
        "2030-06-15T",
        "2030-06-15 12:34:5",
        "2030-13-01",
        "2030-00-10 10:00",
        "2030-02-29",
        "2030-02-29 10:00",  // not a leap year
        "1900-02-29 10:00",  // nor is a century not divisible by 400
        "2030-04-31 10:00",
        "2030-01-01 24:00",
        "2030-01-01 10:60",
        "2030-01-01 10:00:60",
        "2030-01-01T10:00:00ZZ",
        "2030-01-01T10:00:00+24:00",
        "2030-01-01T10:00:00+01:60",
        "2030-01-01T10:00:00+1:00",
        "2030-01-01T10:00:00+01:0",
        "2030-01-01T10:00:00 +01:00",
        "2030-01-01T10:00.5Z",
        "2030-01-01T10:00:00.Z",
        "24:00",
        "12:60",
        "12:5",
        "123:00",
        ":30",
        "tomorrow 25:00",
        "tomorrow  09:00",
        "tomorrow09:00",
        "tomorrowish",
        "next week",
    };
    for (const char* text : cases) {
        // Both option sets accept past moments, so a rejection here can only be about the text.
        // With k_due, a row could fail merely for being in the past.
        for (const WhenOptions& options : {k_due_past, k_since}) {
            const auto parsed = cli::parse_when(text, k_now, options);
            EXPECT_FALSE(parsed.ok()) << '"' << text << "\" gave " << (parsed ? *parsed : 0);
            // EXPECT_FALSE does not leave the loop, so this check is needed before the error is
            // read from a text that was wrongly accepted.
            if (!parsed.ok()) {
                EXPECT_EQ(parsed.error().kind, ErrorKind::invalid_input) << text;
                EXPECT_FALSE(parsed.error().message.ends_with("is in the past")) << text;
            }
        }
    }
}

}  // namespace
}  // namespace vqs
