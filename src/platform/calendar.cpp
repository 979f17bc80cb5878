// UTC breakdowns with <chrono>'s calendar types.
#include "platform/calendar.hpp"

#include <chrono>

namespace vqs::platform::calendar {
namespace {

using namespace std::chrono;

// The first and the last second of the years <chrono> can name.
constexpr sys_seconds k_first = sys_days{year::min() / January / 1};
// December 31 converts to its midnight, so a day less one second is added to reach 23:59:59.
constexpr sys_seconds k_last = sys_days{year::max() / December / 31} + hours{24} - seconds{1};

}  // namespace

bool is_valid(const LocalTime& fields) {
    // Ranges are tested on the plain ints first, because year, month and day store narrower types:
    // month 257 could otherwise wrap to 1 and pass.
    if (fields.year < static_cast<int>(year::min()) ||
        fields.year > static_cast<int>(year::max()) || fields.month < 1 || fields.month > 12 ||
        fields.day < 1 || fields.day > 31) {
        return false;
    }
    const year_month_day date{year{fields.year}, month{static_cast<unsigned>(fields.month)},
                              day{static_cast<unsigned>(fields.day)}};
    // ok() catches what the ranges let through, such as February 30, or February 29 outside a leap
    // year. A leap second (second 60) is refused.
    return date.ok() && fields.hour >= 0 && fields.hour <= 23 && fields.minute >= 0 &&
           fields.minute <= 59 && fields.second >= 0 && fields.second <= 59;
}

std::int64_t seconds_as_utc(const LocalTime& fields) {
    // Relies on is_valid having accepted the fields: February 30 would silently roll over into
    // March here.
    const sys_days date{year{fields.year} / month{static_cast<unsigned>(fields.month)} /
                        day{static_cast<unsigned>(fields.day)}};
    const sys_seconds moment =
        date + hours{fields.hour} + minutes{fields.minute} + seconds{fields.second};
    return moment.time_since_epoch().count();
}

std::optional<LocalTime> with_fixed_offset(std::int64_t epoch_seconds, int offset_seconds) {
    // Checked before shifting, so that the sum cannot overflow.
    if (epoch_seconds < k_first.time_since_epoch().count() - offset_seconds ||
        epoch_seconds > k_last.time_since_epoch().count() - offset_seconds) {
        return std::nullopt;
    }
    const sys_seconds moment{seconds{epoch_seconds + offset_seconds}};
    // floor rounds towards the past, which keeps the time of day non-negative before 1970. Epoch 0
    // with offset -3600 gives -3600, so day -1 and 82800 s: 1969-12-31 23:00.
    const sys_days date = floor<days>(moment);
    const year_month_day ymd{date};
    const hh_mm_ss time{moment - date};
    LocalTime out;
    out.year = static_cast<int>(ymd.year());
    out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    out.hour = static_cast<int>(time.hours().count());
    out.minute = static_cast<int>(time.minutes().count());
    out.second = static_cast<int>(time.seconds().count());
    // Subtracting this offset from seconds_as_utc(out) gives epoch_seconds back.
    out.utc_offset_seconds = offset_seconds;
    return out;
}

}  // namespace vqs::platform::calendar
