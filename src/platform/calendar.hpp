// Calendar arithmetic shared by both backends' clocks: UTC breakdowns and
// their inverse on the proleptic Gregorian calendar of <chrono>. Pure
// functions, no OS calls; built and tested on every platform.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/clock.hpp"

namespace vqs::platform::calendar {

// True when the date exists (year -32767..32767, month 1..12, the day within
// its month) and the time of day lies in 00:00:00..23:59:59.
bool is_valid(const LocalTime& fields);

// Seconds since the Unix epoch of `fields` read as UTC (utc_offset_seconds
// ignored). `fields` must be valid.
std::int64_t seconds_as_utc(const LocalTime& fields);

// The breakdown of `epoch_seconds` shifted east by `offset_seconds`, with
// that offset; none when the shifted moment leaves the calendar's years.
std::optional<LocalTime> with_fixed_offset(std::int64_t epoch_seconds, int offset_seconds);

}  // namespace vqs::platform::calendar
