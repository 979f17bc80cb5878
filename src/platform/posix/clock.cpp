// Local time on POSIX: localtime_r with tm_gmtoff, or gmtime_r shifted by
// the test override.
#include "platform/clock.hpp"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "platform/posix/error.hpp"

namespace vqs::platform {
namespace {

std::atomic<bool> g_has_override{false};
std::atomic<int> g_override_seconds{0};

LocalTime from_tm(const struct tm& tm, int offset_seconds) {
    LocalTime local;
    local.year = tm.tm_year + 1900;
    local.month = tm.tm_mon + 1;
    local.day = tm.tm_mday;
    local.hour = tm.tm_hour;
    local.minute = tm.tm_min;
    local.second = tm.tm_sec;
    local.utc_offset_seconds = offset_seconds;
    return local;
}

Error unrepresentable(std::int64_t epoch_seconds) {
    return posix::from_errno("local time of " + std::to_string(epoch_seconds), EOVERFLOW);
}

}  // namespace

Result<LocalTime> local_time(std::int64_t epoch_seconds) {
    static_assert(std::numeric_limits<time_t>::digits >= 63, "time_t must be 64-bit");
    struct tm tm {};
    if (g_has_override.load()) {
        const int offset = g_override_seconds.load();
        std::int64_t shifted = 0;
        if (__builtin_add_overflow(epoch_seconds, std::int64_t{offset}, &shifted)) {
            return unrepresentable(epoch_seconds);
        }
        const time_t moment = static_cast<time_t>(shifted);
        if (::gmtime_r(&moment, &tm) == nullptr) return unrepresentable(epoch_seconds);
        return from_tm(tm, offset);
    }
    // localtime_r need not re-read TZ; tzset makes a changed TZ take effect.
    ::tzset();
    const time_t moment = static_cast<time_t>(epoch_seconds);
    if (::localtime_r(&moment, &tm) == nullptr) return unrepresentable(epoch_seconds);
    return from_tm(tm, static_cast<int>(tm.tm_gmtoff));
}

void set_utc_offset_override(std::optional<int> offset_seconds) {
    g_override_seconds.store(offset_seconds.value_or(0));
    g_has_override.store(offset_seconds.has_value());
}

}  // namespace vqs::platform
