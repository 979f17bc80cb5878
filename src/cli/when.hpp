// Times as people write them: the <when> of `wyx pulse` and the WHEN of
// `wyx log --since`, read by one parser that any front end can call.
#pragma once

#include <cstdint>
#include <string_view>

#include <vqs/result.hpp>

namespace vqs::cli {

// What the time is for. A due time (an alarm) looks forward: "HH:MM" that
// has already passed today means tomorrow, and a moment before `now` is
// refused unless `allow_past`. A lower bound of a history (`--since`) looks
// back: "HH:MM" still to come today means yesterday, and any moment is
// accepted.
enum class WhenUse { due, since };

struct WhenOptions {
    WhenUse use = WhenUse::due;
    bool allow_past = false;  // only for WhenUse::due
};

// Turns `text` into whole seconds since the Unix epoch, `now` being the
// present in the same unit. Accepted forms (letters in any case):
//
//   1767225600                 epoch seconds (digits only)
//   +90  +90s  +10m  +2h  +1d  `now` plus seconds, minutes, hours or days;
//   +1h30m  +1d12h             units may be combined, each number with its
//                              unit (a bare number is seconds)
//   -90  -30m  -1h  -1d        `now` minus the same: a leading minus always
//                              means "ago", so "-3600" is an hour ago, never
//                              the epoch second -3600 (1969)
//   now                        `now`
//   HH:MM  HH:MM:SS            that local time today; for a due time,
//                              tomorrow once it has passed; for --since,
//                              yesterday while it is still to come
//   today  tomorrow  yesterday local midnight that begins the day, or with a
//   tomorrow HH:MM[:SS]        time of day that time on that day
//   YYYY-MM-DD                 local midnight
//   YYYY-MM-DD HH:MM[:SS]      local date and time ('T' may replace the
//                              space)
//   ...HH:MM[:SS][.fff]Z       ISO 8601 with a zone: 'Z' for UTC, or an
//   ...+HH:MM  -HH:MM  +HHMM   offset east of UTC; fractions of a second are
//   ...+HH                     dropped
//
// Local times follow the system's time-zone rules (TZ and the zone database
// on POSIX): a time a clock change skips or repeats becomes one of the two
// moments its offsets give, the one the system's mktime picks (glibc reads
// a skipped 02:30 with the offset before the change, landing at 03:30 of
// the new one; for a repeated time its pick may depend on earlier calls).
//
// Fails with ErrorKind::invalid_input for anything else, for out-of-range
// fields (month 13, February 30, hour 24, offset beyond 23:59), for results
// that do not fit, and (due, without allow_past) for a moment before `now`:
// that message ends in "is in the past".
Result<std::int64_t> parse_when(std::string_view text, std::int64_t now,
                                const WhenOptions& options);

// The form earlier callers use: a due time with past moments accepted.
Result<std::int64_t> parse_when(std::string_view text, std::int64_t now);

}  // namespace vqs::cli
