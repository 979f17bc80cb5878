// Local time on POSIX: localtime_r with tm_gmtoff and mktime, after tzset so
// that a changed TZ takes effect; a fixed offset while the test override is
// set.
#include "platform/clock.hpp"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "platform/calendar.hpp"
#include "platform/posix/error.hpp"

namespace vqs::platform {
namespace {

std::atomic<bool> g_has_override{false};
std::atomic<int> g_override_seconds{0};

std::optional<int> override_offset() {
    if (!g_has_override.load()) return std::nullopt;
    return g_override_seconds.load();
}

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

Error not_a_local_time() {
    return Error(ErrorKind::invalid_input, "no such local date or time");
}

}  // namespace

Result<LocalTime> local_time(std::int64_t epoch_seconds) {
    static_assert(std::numeric_limits<time_t>::digits >= 63, "time_t must be 64-bit");
    if (const auto offset = override_offset()) {
        if (auto local = calendar::with_fixed_offset(epoch_seconds, *offset)) return *local;
        return unrepresentable(epoch_seconds);
    }
    // localtime_r need not re-read TZ; tzset makes a changed TZ take effect.
    ::tzset();
    struct tm tm {};
    const time_t moment = static_cast<time_t>(epoch_seconds);
    if (::localtime_r(&moment, &tm) == nullptr) return unrepresentable(epoch_seconds);
    return from_tm(tm, static_cast<int>(tm.tm_gmtoff));
}

Result<std::int64_t> local_to_epoch(const LocalTime& local) {
    if (!calendar::is_valid(local)) return not_a_local_time();
    if (const auto offset = override_offset()) {
        return calendar::seconds_as_utc(local) - *offset;
    }
    ::tzset();
    struct tm tm {};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    tm.tm_isdst = -1;  // the zone's rules decide whether summer time applies
    // -1 is both the failure value and 1969-12-31 23:59:59 UTC; mktime sets
    // the weekday only on success, so a sentinel there tells the two apart.
    tm.tm_wday = -1;
    const time_t epoch = ::mktime(&tm);
    if (epoch == static_cast<time_t>(-1) && tm.tm_wday == -1) {
        return posix::from_errno("local time " + std::to_string(local.year) + "-" +
                                     std::to_string(local.month) + "-" + std::to_string(local.day),
                                 EOVERFLOW);
    }
    return static_cast<std::int64_t>(epoch);
}

void set_utc_offset_override(std::optional<int> offset_seconds) {
    g_override_seconds.store(offset_seconds.value_or(0));
    g_has_override.store(offset_seconds.has_value());
}

}  // namespace vqs::platform
