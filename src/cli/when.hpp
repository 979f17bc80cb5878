// The <when> argument of `wyx pulse`: absolute, relative or local date-time.
#pragma once

#include <cstdint>
#include <string_view>

#include <vqs/result.hpp>

namespace vqs::cli {

// Turns `text` into whole seconds since the Unix epoch. Accepted forms:
//   "1767225600", "-5"            epoch seconds (signed 64-bit)
//   "+90", "+90s", "+10m", "+2h"  `now` plus seconds, minutes or hours
//   "YYYY-MM-DD HH:MM[:SS]"       local time (also with 'T' between date and
//                                 time), by the system's time-zone rules
// Fails with ErrorKind::invalid_input for anything else, for out-of-range
// fields (month 13, February 30, hour 24) and for results that do not fit.
Result<std::int64_t> parse_when(std::string_view text, std::int64_t now);

}  // namespace vqs::cli
