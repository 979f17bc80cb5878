// Local time on Windows. MinGW's strftime prints the zone's name for %z, so
// the UTC offset is computed here from the broken-down local time instead.
#include "platform/clock.hpp"

#include <windows.h>

#include <time.h>

#include "platform/win32/win32_support.hpp"

namespace vqs::platform {
namespace {

std::optional<int> g_offset_override;

constexpr std::int64_t k_seconds_per_day = 86400;
// Seconds from 1601-01-01 (FILETIME's epoch) to 1970-01-01.
constexpr std::int64_t k_filetime_epoch_offset = 11644473600;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// The UTC calendar fields of an epoch second.
LocalTime utc_fields(std::int64_t epoch_seconds) {
    const std::int64_t days = floor_div(epoch_seconds, k_seconds_per_day);
    const std::int64_t second_of_day = epoch_seconds - days * k_seconds_per_day;
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(z - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    LocalTime out;
    out.year = static_cast<int>(static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2));
    out.month = static_cast<int>(month);
    out.day = static_cast<int>(day);
    out.hour = static_cast<int>(second_of_day / 3600);
    out.minute = static_cast<int>(second_of_day / 60 % 60);
    out.second = static_cast<int>(second_of_day % 60);
    return out;
}

// Seconds since the epoch of calendar fields read as if they were UTC.
std::int64_t fields_as_utc(const LocalTime& t) {
    return days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
               k_seconds_per_day +
           t.hour * 3600 + t.minute * 60 + t.second;
}

Result<LocalTime> from_crt(std::int64_t epoch_seconds) {
    const __time64_t moment = epoch_seconds;
    struct tm fields {};
    if (const errno_t err = ::_localtime64_s(&fields, &moment); err != 0) {
        return Error(ErrorKind::invalid_input, "local time of " + std::to_string(epoch_seconds) +
                                                   " cannot be represented (errno " +
                                                   std::to_string(err) + ")");
    }
    LocalTime out;
    out.year = fields.tm_year + 1900;
    out.month = fields.tm_mon + 1;
    out.day = fields.tm_mday;
    out.hour = fields.tm_hour;
    out.minute = fields.tm_min;
    out.second = fields.tm_sec;
    return out;
}

// Before 1970 the C runtime gives up; the time-zone API reaches back to 1601.
Result<LocalTime> from_time_zone_api(std::int64_t epoch_seconds) {
    if (epoch_seconds < -k_filetime_epoch_offset) {
        return Error(ErrorKind::invalid_input,
                     "local time of " + std::to_string(epoch_seconds) + " cannot be represented");
    }
    ULARGE_INTEGER ticks;
    ticks.QuadPart =
        static_cast<ULONGLONG>(epoch_seconds + k_filetime_epoch_offset) * 10'000'000ULL;
    FILETIME file_time{ticks.LowPart, ticks.HighPart};
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    if (!::FileTimeToSystemTime(&file_time, &utc)) {
        return win32::from_win32("FileTimeToSystemTime", ::GetLastError());
    }
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        return win32::from_win32("SystemTimeToTzSpecificLocalTime", ::GetLastError());
    }
    LocalTime out;
    out.year = local.wYear;
    out.month = local.wMonth;
    out.day = local.wDay;
    out.hour = local.wHour;
    out.minute = local.wMinute;
    out.second = local.wSecond;
    return out;
}

}  // namespace

Result<LocalTime> local_time(std::int64_t epoch_seconds) {
    if (g_offset_override) {
        LocalTime out = utc_fields(epoch_seconds + *g_offset_override);
        out.utc_offset_seconds = *g_offset_override;
        return out;
    }
    auto local = epoch_seconds >= 0 ? from_crt(epoch_seconds) : from_time_zone_api(epoch_seconds);
    if (!local) return local;
    // The offset is whatever separates the local fields from the moment itself.
    local->utc_offset_seconds = static_cast<int>(fields_as_utc(*local) - epoch_seconds);
    return local;
}

void set_utc_offset_override(std::optional<int> offset_seconds) {
    g_offset_override = offset_seconds;
}

}  // namespace vqs::platform
