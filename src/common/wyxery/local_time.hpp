// The local time stamps the system writes, from the platform's local time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vqs {

// "%Y-%m-%d %H:%M:%S" local time, a space, and "PST", "PDT" or "PT".
std::string local_timestamp();

// "PST" for -8 h, "PDT" for -7 h, "PT" otherwise.
std::string_view zone_label(int utc_offset_seconds);

// "%Y-%m-%dT%H:%M:%S%:z" of a moment, e.g. "1970-01-01T00:00:00+00:00".
// Throws FatalError when the system cannot express the moment locally.
std::string format_iso_local(std::int64_t epoch_seconds);

// format_iso_local, or the epoch in decimal when the system cannot express
// the moment locally: how listings show a due time.
std::string local_time_or_epoch(std::int64_t epoch_seconds);

}  // namespace vqs
