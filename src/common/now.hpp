// The seconds clock shared by every store, and nanosecond time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vqs {

__extension__ typedef unsigned __int128 uint128;

// Whole seconds since the Unix epoch (fraction dropped). Throws FatalError
// "System clock before UNIX epoch" when the system clock is before 1970.
std::int64_t now_secs();

// The time left until the second `epoch` (seconds since the Unix epoch)
// begins, read from the system clock at its full resolution; zero once it has
// begun, and at most about a month (a wait is never longer than that). Throws
// like now_secs.
std::chrono::nanoseconds until_second(std::int64_t epoch);

// Nanoseconds since the Unix epoch; none when the clock is before the epoch.
// Session ids and test-home names carry the full 128-bit count.
struct EpochNanos {
    bool before_epoch = false;
    uint128 value = 0;
};
EpochNanos epoch_nanos();

// Plain decimal digits of `value`.
std::string to_decimal(uint128 value);

}  // namespace vqs
