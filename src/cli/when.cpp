// Reading times as people write them (see when.hpp for the forms).
#include "cli/when.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "platform/calendar.hpp"
#include "platform/clock.hpp"
#include "support/text.hpp"

namespace vqs::cli {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

// Turns typed text into epoch seconds by testing for one form after another, from signed offsets
// through bare digits and day words to full dates, and handing the text to the reader of the first
// form that fits. Forms without a zone become a calendar date plus a time of day and are converted
// by the system's local rules; a form with a zone is computed as UTC and its offset subtracted.
// The present is passed in by the caller, so nothing here reads the clock. Failures carry a
// message quoting the typed text, and the past check runs last, on the finished moment.
constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t k_min = std::numeric_limits<std::int64_t>::min();

// Given as the reason when the shape of the text is not recognised; a text of known shape with an
// impossible value gets a narrower reason.
constexpr std::string_view k_forms =
    "expected epoch seconds, +N or -N with s, m, h or d (+90s, +1h30m, -1d), now, HH:MM, "
    "today, tomorrow or yesterday [HH:MM], YYYY-MM-DD [HH:MM[:SS]], or ISO 8601 with Z or "
    "an offset (2026-12-18T09:30:00+01:00)";

Error bad_when(std::string_view text, std::string_view why) {
    std::string message = "cannot read the time \"";
    message += escape_controls(text);
    message += "\": ";
    message += why;
    return Error(ErrorKind::invalid_input, std::move(message));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text) {
    // Empty text counts as no number, so callers need no emptiness test of their own.
    if (text.empty()) return false;
    for (const char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// A run of exactly `width` decimal digits at `pos`.
std::optional<int> fixed_number(std::string_view text, std::size_t pos, std::size_t width) {
    // substr clips at the end of the text, so without this test a run shorter than width would be
    // accepted.
    if (pos + width > text.size()) return std::nullopt;
    const auto digits = text.substr(pos, width);
    if (!all_digits(digits)) return std::nullopt;
    int value = 0;
    // The result goes unchecked because the run is all digits and callers ask for at most four,
    // which fits an int.
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// The defaults mean midnight, which a day word or a date standing alone relies on. Parsed fields
// can be as high as 99 until time_in_range has passed them.
struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "H:MM", "HH:MM", "HH:MM:SS" (and "H:MM:SS"), nothing else around them.
std::optional<TimeOfDay> read_time_of_day(std::string_view text) {
    const std::size_t colon = text.find(':');
    // This also refuses text without a colon, since npos is neither 1 nor 2.
    if (colon != 1 && colon != 2) return std::nullopt;
    const auto hour = fixed_number(text, 0, colon);
    const auto minute = fixed_number(text, colon + 1, 2);
    if (!hour || !minute) return std::nullopt;
    // Index just past the minutes: 4 for "9:05", where the text may end. With seconds, as in
    // "9:05:30", it moves on to 7.
    std::size_t end = colon + 3;
    int second = 0;
    if (end < text.size()) {
        if (text[end] != ':') return std::nullopt;
        const auto read = fixed_number(text, end + 1, 2);
        if (!read) return std::nullopt;
        second = *read;
        end += 3;
    }
    if (end != text.size()) return std::nullopt;
    return TimeOfDay{*hour, *minute, second};
}

bool time_in_range(const TimeOfDay& t) {
    // Only upper bounds are tested because the fields come from unsigned digit runs. A leap second
    // written as 60 is refused.
    return t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

// The local calendar date of `epoch` moved by `days`.
Result<year_month_day> local_date(std::string_view text, std::int64_t epoch, int days) {
    const auto local = platform::local_time(epoch);
    if (!local) return bad_when(text, "the present has no local date on this system");
    const year_month_day today{std::chrono::year{local->year},
                               std::chrono::month{static_cast<unsigned>(local->month)},
                               std::chrono::day{static_cast<unsigned>(local->day)}};
    // Counting in sys_days carries over month and year ends: December 31 plus 1 gives January 1 of
    // the next year.
    return year_month_day{sys_days{today} + std::chrono::days{days}};
}

// The moment of a local date and time, by the system's zone rules.
Result<std::int64_t> local_moment(std::string_view text, const year_month_day& date,
                                  const TimeOfDay& time) {
    platform::LocalTime local;
    local.year = static_cast<int>(date.year());
    local.month = static_cast<int>(static_cast<unsigned>(date.month()));
    local.day = static_cast<int>(static_cast<unsigned>(date.day()));
    local.hour = time.hour;
    local.minute = time.minute;
    local.second = time.second;
    // Must precede the conversion: mktime normalises fields out of range, so February 30 could
    // come back as a day in March instead of an error.
    if (!platform::calendar::is_valid(local)) return bad_when(text, "no such date or time");
    const auto epoch = platform::local_to_epoch(local);
    if (!epoch) return bad_when(text, "not representable as a local time on this system");
    return *epoch;
}

// "+..." or "-...": one or more <number><unit> groups (s, m, h, d), or one
// bare number of seconds.
Result<std::int64_t> parse_relative(std::string_view text, std::int64_t now) {
    // The caller has already seen a sign here, so the text is not empty.
    const bool ago = text.front() == '-';
    std::string_view rest = text.substr(1);
    if (rest.empty()) return bad_when(text, k_forms);
    std::int64_t total = 0;
    // Decided once for the whole remainder. "+90" is bare and the loop runs once with unit 1,
    // while in "+1h30" the trailing 30 is refused for lacking a unit.
    const bool bare = all_digits(rest);
    while (!rest.empty()) {
        std::size_t digits = 0;
        while (digits < rest.size() && is_digit(rest[digits])) ++digits;
        if (digits == 0) return bad_when(text, k_forms);
        std::int64_t count = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, count);
        // The range holds digits only, so what fails here is a number too large for 64 bits.
        if (ec != std::errc{} || end != rest.data() + digits) return bad_when(text, "too far away");
        std::int64_t unit = 1;
        if (!bare) {
            if (digits == rest.size()) return bad_when(text, "a number without its unit");
            switch (rest[digits]) {
                case 's':
                case 'S':
                    unit = 1;
                    break;
                case 'm':
                case 'M':
                    unit = 60;
                    break;
                case 'h':
                case 'H':
                    unit = 3600;
                    break;
                case 'd':
                case 'D':
                    unit = 86400;
                    break;
                default:
                    return bad_when(text, k_forms);
            }
            ++digits;
        }
        // The division comes first: it proves that count * unit fits before the second test
        // computes it. "+1h30m" adds 3600, then 1800, for a total of 5400.
        if (count > k_max / unit || total > k_max - count * unit) {
            return bad_when(text, "too far away");
        }
        total += count * unit;
        rest.remove_prefix(digits);
    }
    // total is never negative, so neither k_min + total nor k_max - total can overflow, and the
    // sum below is known to fit.
    if (ago ? now < k_min + total : now > k_max - total) return bad_when(text, "too far away");
    return ago ? now - total : now + total;
}

Result<std::int64_t> parse_epoch(std::string_view text) {
    std::int64_t epoch = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), epoch);
    if (ec == std::errc::result_out_of_range) return bad_when(text, "out of range");
    if (ec != std::errc{} || end != text.data() + text.size()) return bad_when(text, k_forms);
    return epoch;
}

// A time of day without a date: today, or the next (due) or last (since)
// day when today's falls on the wrong side of `now`.
Result<std::int64_t> parse_time_today(std::string_view text, const TimeOfDay& time,
                                      std::int64_t now, WhenUse use) {
    if (!time_in_range(time)) return bad_when(text, "no such time of day");
    auto today = local_date(text, now, 0);
    if (!today) return today.error();
    auto moment = local_moment(text, *today, time);
    if (!moment) return moment;
    // A moment equal to now is on the right side for both uses. At 14:00, "09:00" is wrong for a
    // due time and "18:00" for a lower bound.
    const bool wrong_side = use == WhenUse::due ? *moment < now : *moment > now;
    if (!wrong_side) return moment;
    auto other = local_date(text, now, use == WhenUse::due ? 1 : -1);
    if (!other) return other.error();
    // Built again from the neighbouring date rather than by adding 86400 seconds, so the clock
    // time holds even when a clock change makes the day shorter or longer.
    return local_moment(text, *other, time);
}

// "today", "tomorrow", "yesterday", alone (midnight) or with a time of day.
std::optional<Result<std::int64_t>> parse_day_word(std::string_view text, std::int64_t now) {
    constexpr std::pair<std::string_view, int> k_words[] = {
        {"today", 0}, {"tomorrow", 1}, {"yesterday", -1}};
    // An empty optional means the text is not a day word and other forms may be tried; once a word
    // and its space have matched, errors are final.
    for (const auto& [word, offset] : k_words) {
        if (!starts_with_ignoring_ascii_case(text, word)) continue;
        std::string_view rest = text.substr(word.size());
        TimeOfDay time;
        if (!rest.empty()) {
            if (rest.front() != ' ') continue;
            // Exactly one space is skipped; a second would land in the hour digits and fail.
            const auto read = read_time_of_day(rest.substr(1));
            if (!read) return Result<std::int64_t>(bad_when(text, k_forms));
            if (!time_in_range(*read)) {
                return Result<std::int64_t>(bad_when(text, "no such time of day"));
            }
            time = *read;
        }
        auto date = local_date(text, now, offset);
        if (!date) return Result<std::int64_t>(date.error());
        return local_moment(text, *date, time);
    }
    return std::nullopt;
}

// The zone after an ISO 8601 time: "Z", or "+HH", "+HHMM", "+HH:MM" (or
// with '-'); seconds east of UTC.
std::optional<int> read_zone(std::string_view zone) {
    if (zone == "Z" || zone == "z") return 0;
    // The length test comes first and makes zone[0] valid even for an empty zone.
    if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    const auto hours = fixed_number(zone, 1, 2);
    std::optional<int> minutes = 0;
    // Length selects the form: 5 for "+0130", 6 for "+01:30", 3 for "+01" with minutes left at 0.
    if (zone.size() == 5) {
        minutes = fixed_number(zone, 3, 2);
    } else if (zone.size() == 6 && zone[3] == ':') {
        minutes = fixed_number(zone, 4, 2);
    } else if (zone.size() != 3) {
        return std::nullopt;
    }
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    // "+05:30" gives 18000 + 1800 = 19800, and "-05:30" the same negated.
    const int seconds = *hours * 3600 + *minutes * 60;
    return zone[0] == '-' ? -seconds : seconds;
}

// "YYYY-MM-DD", then optionally ' ' or 'T', a time of day with seconds
// optional, a fraction of a second (dropped) and a zone.
Result<std::int64_t> parse_date_time(std::string_view text) {
    const auto year = fixed_number(text, 0, 4);
    const auto month = fixed_number(text, 5, 2);
    const auto day = fixed_number(text, 8, 2);
    // The number tests must stay first: a day read at position 8 proves ten bytes, which makes
    // text[4] and text[7] valid.
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') {
        return bad_when(text, k_forms);
    }
    // Four digits for the year and two each for the rest: in range for <chrono>.
    const year_month_day date{std::chrono::year{*year},
                              std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    if (text.size() == 10) {
        if (!date.ok()) return bad_when(text, "no such date");
        return local_moment(text, date, {});
    }
    if (text[10] != ' ' && text[10] != 'T' && text[10] != 't') return bad_when(text, k_forms);
    std::string_view rest = text.substr(11);
    // The time of day ("HH:MM" or "HH:MM:SS") runs up to a fraction or a zone.
    const std::string_view clock = rest.substr(0, rest.find_first_of(".,Zz+-"));
    const auto time = read_time_of_day(clock);
    // read_time_of_day also takes a one-digit hour; the length and colon tests refuse that after a
    // date, so "2026-12-18 9:30" fails.
    if (!time || (clock.size() != 5 && clock.size() != 8) || clock[2] != ':') {
        return bad_when(text, k_forms);
    }
    if (!date.ok() || !time_in_range(*time)) return bad_when(text, "no such date or time");
    rest.remove_prefix(clock.size());
    if (rest.empty()) return local_moment(text, date, *time);
    if (rest.front() == '.' || rest.front() == ',') {
        std::size_t digits = 1;
        while (digits < rest.size() && is_digit(rest[digits])) ++digits;
        // A fraction belongs to whole seconds.
        if (digits == 1 || clock.size() != 8) return bad_when(text, k_forms);
        rest.remove_prefix(digits);
        // A fraction without a zone still leaves a local time.
        if (rest.empty()) return local_moment(text, date, *time);
    }
    const auto offset = read_zone(rest);
    if (!offset) return bad_when(text, "expected Z or an offset such as +01:00 after the time");
    platform::LocalTime fields;
    fields.year = *year;
    fields.month = *month;
    fields.day = *day;
    fields.hour = time->hour;
    fields.minute = time->minute;
    fields.second = time->second;
    // Clocks east of UTC run ahead, so the offset is subtracted: 09:30 at +01:00 is 08:30 UTC. The
    // system's zone plays no part, and the fields were range-checked above.
    return platform::calendar::seconds_as_utc(fields) - *offset;
}

// The moment named, before the past check.
Result<std::int64_t> read_moment(std::string_view text, std::int64_t now, WhenUse use) {
    if (text.empty()) return bad_when(text, k_forms);
    if (text.front() == '+' || text.front() == '-') return parse_relative(text, now);
    if (equals_ignoring_ascii_case(text, "now")) return now;
    // Eight digits such as 20261218 are therefore epoch seconds, not a compact date.
    if (all_digits(text)) return parse_epoch(text);
    if (auto day = parse_day_word(text, now)) return *day;
    if (auto time = read_time_of_day(text)) return parse_time_today(text, *time, now, use);
    // The length test guards text[4] and gives parse_date_time its ten bytes.
    if (text.size() >= 10 && is_digit(text[0]) && text[4] == '-') return parse_date_time(text);
    return bad_when(text, k_forms);
}

// The moment as the user's own clock shows it, for messages.
std::string shown(std::int64_t epoch) {
    const auto local = platform::local_time(epoch);
    if (!local) return std::to_string(epoch);
    const int offset = local->utc_offset_seconds;
    // The sign is printed separately, because -1800 / 3600 is 0 and an offset of -00:30 would
    // otherwise lose its minus.
    const int magnitude = std::abs(offset);
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d %c%02d:%02d", local->year,
                  local->month, local->day, local->hour, local->minute, local->second,
                  offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
    return buffer;
}

}  // namespace

Result<std::int64_t> parse_when(std::string_view text, std::int64_t now,
                                const WhenOptions& options) {
    auto moment = read_moment(text, now, options.use);
    if (!moment) return moment;
    // The comparison is strict, so "now" and "+0" pass even when past moments are refused.
    if (options.use == WhenUse::due && !options.allow_past && *moment < now) {
        return bad_when(text, shown(*moment) + " is in the past");
    }
    return moment;
}

Result<std::int64_t> parse_when(std::string_view text, std::int64_t now) {
    // The true sets allow_past, which switches the past check off.
    return parse_when(text, now, WhenOptions{WhenUse::due, true});
}

}  // namespace vqs::cli
