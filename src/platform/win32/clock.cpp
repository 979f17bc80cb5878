// Local time on Windows, from the system's time-zone rules for each moment:
// the dynamic time-zone information, its rules for the year in question
// (GetTimeZoneInformationForYear) and the system's conversions between UTC
// and local time with them. (SystemTimeToTzSpecificLocalTimeEx does the same
// in one call, but Wine does not implement it.) The C runtime's local-time
// functions are not used: they obey TZ whenever it is set, and read a value
// they do not understand (a zone name such as America/Los_Angeles) as UTC.
#include "platform/clock.hpp"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "platform/calendar.hpp"
#include "platform/win32/win32_support.hpp"

namespace vqs::platform {
namespace {

std::optional<int> g_offset_override;

// The years a SYSTEMTIME can hold.
constexpr int k_first_year = 1601;
constexpr int k_last_year = 30827;

Error unrepresentable(const std::string& what) {
    return Error(ErrorKind::invalid_input, what + " cannot be represented on this system");
}

// The system zone's rules for `year`.
Result<TIME_ZONE_INFORMATION> system_zone_rules(int year) {
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    if (::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) {
        return win32::from_win32("GetDynamicTimeZoneInformation", ::GetLastError());
    }
    TIME_ZONE_INFORMATION rules{};
    if (zone.DynamicDaylightTimeDisabled) {
        // "Adjust for daylight saving time automatically" is off: standard
        // time all year (GetTimeZoneInformationForYear would still give the
        // zone's summer-time rules).
        rules.Bias = zone.Bias;
        rules.StandardBias = zone.StandardBias;
        std::copy(std::begin(zone.StandardName), std::end(zone.StandardName),
                  std::begin(rules.StandardName));
        return rules;
    }
    if (!::GetTimeZoneInformationForYear(static_cast<USHORT>(year), &zone, &rules)) {
        return win32::from_win32("GetTimeZoneInformationForYear", ::GetLastError());
    }
    return rules;
}

LocalTime from_system_time(const SYSTEMTIME& time) {
    LocalTime out;
    out.year = time.wYear;
    out.month = time.wMonth;
    out.day = time.wDay;
    out.hour = time.wHour;
    out.minute = time.wMinute;
    out.second = time.wSecond;
    return out;
}

SYSTEMTIME to_system_time(const LocalTime& fields) {
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(fields.year);
    time.wMonth = static_cast<WORD>(fields.month);
    time.wDay = static_cast<WORD>(fields.day);
    time.wHour = static_cast<WORD>(fields.hour);
    time.wMinute = static_cast<WORD>(fields.minute);
    time.wSecond = static_cast<WORD>(fields.second);
    return time;
}

}  // namespace

Result<LocalTime> local_time(std::int64_t epoch_seconds) {
    const std::string what = "local time of " + std::to_string(epoch_seconds);
    if (g_offset_override) {
        if (auto local = calendar::with_fixed_offset(epoch_seconds, *g_offset_override)) {
            return *local;
        }
        return unrepresentable(what);
    }
    const auto utc_fields = calendar::with_fixed_offset(epoch_seconds, 0);
    if (!utc_fields || utc_fields->year < k_first_year || utc_fields->year > k_last_year) {
        return unrepresentable(what);
    }
    const SYSTEMTIME utc = to_system_time(*utc_fields);
    // The rules of the UTC year, then once more those of the local year when
    // the moment falls into another year there.
    SYSTEMTIME local{};
    int year = utc_fields->year;
    for (int round = 0; round < 2; ++round) {
        const auto rules = system_zone_rules(year);
        if (!rules) return rules.error();
        if (!::SystemTimeToTzSpecificLocalTime(&rules.value(), &utc, &local)) {
            return win32::from_win32("SystemTimeToTzSpecificLocalTime", ::GetLastError());
        }
        if (local.wYear == year) break;
        year = local.wYear;
    }
    LocalTime out = from_system_time(local);
    if (!calendar::is_valid(out)) return unrepresentable(what);
    // The offset is whatever separates the local fields from the moment itself.
    out.utc_offset_seconds = static_cast<int>(calendar::seconds_as_utc(out) - epoch_seconds);
    return out;
}

Result<std::int64_t> local_to_epoch(const LocalTime& local) {
    if (!calendar::is_valid(local)) {
        return Error(ErrorKind::invalid_input, "no such local date or time");
    }
    if (g_offset_override) return calendar::seconds_as_utc(local) - *g_offset_override;
    const std::string what = "local time " + std::to_string(local.year) + "-" +
                             std::to_string(local.month) + "-" + std::to_string(local.day);
    if (local.year < k_first_year || local.year > k_last_year) return unrepresentable(what);
    // Resolved as glibc's mktime with tm_isdst = -1 resolves it: the offsets
    // in force a day before and a day after bracket any clock change near
    // this local time. A time both give (a fold, the clocks gone back) is
    // the later moment, in the offset after the change; a time neither
    // gives (a gap, the clocks gone forward) is read in the offset before
    // the change, so 02:30 on the morning the clocks go from 02:00 to 03:00
    // is 03:30 in the new offset.
    const std::int64_t as_utc = calendar::seconds_as_utc(local);
    constexpr std::int64_t k_day = 24 * 3600;
    const auto before = local_time(as_utc - k_day);
    if (!before) return before.error();
    const auto after = local_time(as_utc + k_day);
    if (!after) return after.error();
    const auto gives_local = [&](std::int64_t epoch) {
        const auto back = local_time(epoch);
        return back && back->year == local.year && back->month == local.month &&
               back->day == local.day && back->hour == local.hour && back->minute == local.minute &&
               back->second == local.second;
    };
    const std::int64_t in_after = as_utc - after->utc_offset_seconds;
    if (gives_local(in_after)) return in_after;
    const std::int64_t in_before = as_utc - before->utc_offset_seconds;
    if (gives_local(in_before)) return in_before;
    return in_before;
}

void set_utc_offset_override(std::optional<int> offset_seconds) {
    g_offset_override = offset_seconds;
}

}  // namespace vqs::platform
