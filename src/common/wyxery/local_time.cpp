// The local time stamps the system writes: "started" in records, the time of
// a fired alarm, the stamp of forwarded file drops.
#include "common/wyxery/local_time.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.hpp"
#include "support/fatal_error.hpp"

namespace vqs {
namespace {

// Turns a failed conversion into FatalError, the one exception type local_time_or_epoch catches to
// fall back.
platform::LocalTime local_time_or_throw(std::int64_t epoch_seconds) {
    auto local = platform::local_time(epoch_seconds);
    if (!local.ok()) throw FatalError("Failed to determine local time", local.error().message);
    return *local;
}

std::int64_t present_epoch_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // floor rounds towards the past even before the epoch: -0.5 s gives -1, where a truncating
    // cast would give 0.
    return std::chrono::floor<std::chrono::seconds>(since).count();
}

}  // namespace

// Looks at the offset alone, so a zone elsewhere at -25200 s is also labelled "PDT".
std::string_view zone_label(int utc_offset_seconds) {
    constexpr int k_hour = 3600;
    if (utc_offset_seconds == -8 * k_hour) return "PST";
    if (utc_offset_seconds == -7 * k_hour) return "PDT";
    return "PT";
}

std::string local_timestamp() {
    const platform::LocalTime local = local_time_or_throw(present_epoch_seconds());
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", local.year, local.month,
                  local.day, local.hour, local.minute, local.second);
    std::string stamp(buffer);
    stamp += ' ';
    // The offset comes from the same conversion as the digits, so label and time agree even across
    // a daylight saving change.
    stamp += zone_label(local.utc_offset_seconds);
    return stamp;
}

std::string format_iso_local(std::int64_t epoch_seconds) {
    const platform::LocalTime local = local_time_or_throw(epoch_seconds);
    const int offset = local.utc_offset_seconds;
    const char sign = offset < 0 ? '-' : '+';
    // The sign is printed separately, so hours and minutes must both be non-negative: -12600 gives
    // '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
    const int magnitude = std::abs(offset);
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.year,
                  local.month, local.day, local.hour, local.minute, local.second, sign,
                  magnitude / 3600, (magnitude % 3600) / 60);
    return buffer;
}

std::string local_time_or_epoch(std::int64_t epoch_seconds) {
    try {
        return format_iso_local(epoch_seconds);
    } catch (const FatalError&) {
        return std::to_string(epoch_seconds);
    }
}

}  // namespace vqs
