// Parsing the <when> of `wyx pulse`.
#include "cli/when.hpp"

#include <charconv>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace vqs::cli {
namespace {

constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();

Error bad_when(std::string_view text, std::string_view why) {
    std::string message = "cannot read <when> \"";
    message += text;
    message += "\": ";
    message += why;
    return Error(ErrorKind::invalid_input, std::move(message));
}

constexpr std::string_view k_forms =
    "expected epoch seconds, +N[s|m|h] or a local \"YYYY-MM-DD HH:MM[:SS]\"";

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A fixed-width run of decimal digits.
std::optional<int> fixed_number(std::string_view text, std::size_t pos, std::size_t width) {
    if (pos + width > text.size()) return std::nullopt;
    const auto digits = text.substr(pos, width);
    if (!all_digits(digits)) return std::nullopt;
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
    static constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : k_days[month - 1];
}

Result<std::int64_t> parse_relative(std::string_view text, std::int64_t now) {
    std::string_view amount = text.substr(1);
    std::int64_t unit = 1;
    if (!amount.empty()) {
        switch (amount.back()) {
            case 's':
                unit = 1;
                amount.remove_suffix(1);
                break;
            case 'm':
                unit = 60;
                amount.remove_suffix(1);
                break;
            case 'h':
                unit = 3600;
                amount.remove_suffix(1);
                break;
            default:
                break;
        }
    }
    if (!all_digits(amount)) return bad_when(text, k_forms);
    std::int64_t count = 0;
    const auto [end, ec] = std::from_chars(amount.data(), amount.data() + amount.size(), count);
    if (ec != std::errc{} || end != amount.data() + amount.size() || count > k_max / unit ||
        now > k_max - count * unit) {
        return bad_when(text, "too far in the future");
    }
    return now + count * unit;
}

Result<std::int64_t> parse_epoch(std::string_view text) {
    std::int64_t epoch = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), epoch);
    if (ec == std::errc::result_out_of_range) return bad_when(text, "out of range");
    if (ec != std::errc{} || end != text.data() + text.size()) return bad_when(text, k_forms);
    return epoch;
}

// "YYYY-MM-DD HH:MM" (16 bytes) or "YYYY-MM-DD HH:MM:SS" (19), 'T' allowed for ' '.
Result<std::int64_t> parse_local(std::string_view text) {
    if ((text.size() != 16 && text.size() != 19) || text[4] != '-' || text[7] != '-' ||
        (text[10] != ' ' && text[10] != 'T') || text[13] != ':' ||
        (text.size() == 19 && text[16] != ':')) {
        return bad_when(text, k_forms);
    }
    const auto year = fixed_number(text, 0, 4);
    const auto month = fixed_number(text, 5, 2);
    const auto day = fixed_number(text, 8, 2);
    const auto hour = fixed_number(text, 11, 2);
    const auto minute = fixed_number(text, 14, 2);
    const auto second = text.size() == 19 ? fixed_number(text, 17, 2) : std::optional<int>(0);
    if (!year || !month || !day || !hour || !minute || !second) return bad_when(text, k_forms);
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 59) {
        return bad_when(text, "no such date or time");
    }
    std::tm local{};
    local.tm_year = *year - 1900;
    local.tm_mon = *month - 1;
    local.tm_mday = *day;
    local.tm_hour = *hour;
    local.tm_min = *minute;
    local.tm_sec = *second;
    local.tm_isdst = -1;  // let the zone's rules decide whether summer time applies
    // -1 is both the failure value and 1969-12-31 23:59:59 UTC; mktime sets
    // the weekday only on success, so a sentinel there tells the two apart.
    local.tm_wday = -1;
    const std::time_t epoch = std::mktime(&local);
    if (epoch == static_cast<std::time_t>(-1) && local.tm_wday == -1) {
        return bad_when(text, "not representable as a local time on this system");
    }
    return static_cast<std::int64_t>(epoch);
}

}  // namespace

Result<std::int64_t> parse_when(std::string_view text, std::int64_t now) {
    if (text.empty()) return bad_when(text, k_forms);
    if (text.front() == '+') return parse_relative(text, now);
    if (text.size() >= 16 && text[4] == '-') return parse_local(text);
    return parse_epoch(text);
}

}  // namespace vqs::cli
