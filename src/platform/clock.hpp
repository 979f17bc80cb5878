// Local time with its UTC offset for a given moment, and the moment of a
// local date and time, both by the operating system's time-zone rules.
#pragma once

#include <cstdint>
#include <optional>

#include <vqs/result.hpp>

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
// operating system's time-zone rules for that moment: the TZ variable and
// the zone database on POSIX; on Windows the system's dynamic time-zone
// information (the C runtime's TZ-driven functions are never used there, so
// a TZ value such as "America/Los_Angeles" cannot turn local time into UTC).
// Fails when the system cannot represent it.
Result<LocalTime> local_time(std::int64_t epoch_seconds);

// The inverse: seconds since the Unix epoch of the local date and time in
// `local` (its utc_offset_seconds is ignored), by the same rules as
// local_time. A local time that a clock change skips or repeats gives one of
// the moments next to it, as the system's own conversion chooses. Fails with
// ErrorKind::invalid_input for fields out of range (month 13, February 30,
// hour 24) and when the system cannot represent the result.
Result<std::int64_t> local_to_epoch(const LocalTime& local);

// Test seam: while set, local_time() and local_to_epoch() use this fixed
// offset from UTC instead of the system's zone, on every platform. Not
// thread-safe against concurrent calls; set it before starting threads.
void set_utc_offset_override(std::optional<int> offset_seconds);

}  // namespace vqs::platform
