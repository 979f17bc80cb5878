// Local time with its UTC offset for a given moment.
#pragma once

#include <cstdint>
#include <optional>

#include "support/result.hpp"

namespace vqs::platform {

// A broken-down local time and the zone's offset from UTC at that moment.
struct LocalTime {
    int year = 1970;  // full year, e.g. 2026
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int hour = 0;     // 0..23
    int minute = 0;
    int second = 0;
    int utc_offset_seconds = 0;  // east of UTC is positive
};

// The local time of `epoch_seconds` seconds after the Unix epoch, by the
// operating system's time-zone rules for that moment (TZ on POSIX, the
// time-zone API on Windows). Fails when the system cannot represent it.
Result<LocalTime> local_time(std::int64_t epoch_seconds);

// Test seam: while set, local_time() uses this fixed offset from UTC instead
// of the system's zone. Windows' C runtime ignores POSIX TZ values, so tests
// that need a known zone set it here on every platform. Not thread-safe
// against concurrent local_time() calls; set it before starting threads.
void set_utc_offset_override(std::optional<int> offset_seconds);

}  // namespace vqs::platform
