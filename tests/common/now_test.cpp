// The seconds clock, nanosecond stamps and their decimal form.
#include "common/now.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vqs {
namespace {

// The tests' own reading of the clock, taken without now_secs() so that it can serve as an
// independent bound on it.
std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(NowTest, ToDecimalWritesPlainDigits) {
    // The first value that no longer fits in 64 bits; a conversion that narrowed its argument
    // would print "0" for it.
    const uint128 two_to_64 = static_cast<uint128>(1) << 64;
    const struct {
        uint128 value;
        const char* digits;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {10, "10"},
        {1000000000, "1000000000"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {two_to_64, "18446744073709551616"},
        {~static_cast<uint128>(0), "340282366920938463463374607431768211455"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_decimal(c.value), c.digits);
}

TEST(NowTest, UntilSecondIsTheSubSecondTimeLeft) {
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    const std::int64_t now = now_secs();
    EXPECT_EQ(until_second(now), nanoseconds::zero());
    EXPECT_EQ(until_second(now - 100), nanoseconds::zero());
    // Subtracting the present time from the smallest value would overflow, so a past second has to
    // be recognised before any arithmetic.
    EXPECT_EQ(until_second(std::numeric_limits<std::int64_t>::min()), nanoseconds::zero());

    // The second after next begins more than one and at most two seconds
    // from now: the fraction of the current second counts.
    const std::int64_t due = now_secs() + 2;
    const nanoseconds left = until_second(due);
    // Read after until_second(), so that a slow run only loosens the lower bound: called at 100.3
    // with due 102, left is 1.7 s, and the bound is 1 s if after is 100 and 0 s if it is 101.
    const std::int64_t after = system_seconds();
    EXPECT_LE(left, seconds(2));
    EXPECT_GT(left, seconds(due - after - 1));

    // Far-off seconds are capped, and never wrap to a short wait.
    const nanoseconds far = until_second(std::numeric_limits<std::int64_t>::max());
    // The largest second count times a billion overflows a 64-bit nanosecond count. The cap may
    // lie anywhere from one day to 31 days.
    EXPECT_GE(far, seconds(24 * 3600));
    EXPECT_LE(far, seconds(31LL * 24 * 3600));
}

TEST(NowTest, NowSecsFollowsTheSystemClock) {
    const std::int64_t before = system_seconds();
    const std::int64_t now = now_secs();
    const std::int64_t after = system_seconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(NowTest, EpochNanosAgreesWithTheSecondsClock) {
    // The two second readings bracket the stamp, so a second boundary between the calls does no
    // harm.
    const std::int64_t before = now_secs();
    const EpochNanos nanos = epoch_nanos();
    const std::int64_t after = now_secs();
    ASSERT_FALSE(nanos.before_epoch);
    const auto seconds = static_cast<std::int64_t>(nanos.value / 1000000000u);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

}  // namespace
}  // namespace vqs
