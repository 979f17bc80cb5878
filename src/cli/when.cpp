// Parsing the <when> of `wyx pulse`.
#include "cli/when.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "platform/clock.hpp"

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
    // Four digits each for the year and two for the rest: in range for <chrono>.
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) {
        return bad_when(text, "no such date or time");
    }
    platform::LocalTime local;
    local.year = *year;
    local.month = *month;
    local.day = *day;
    local.hour = *hour;
    local.minute = *minute;
    local.second = *second;
    const auto epoch = platform::local_to_epoch(local);
    if (!epoch) return bad_when(text, "not representable as a local time on this system");
    return *epoch;
}

}  // namespace

Result<std::int64_t> parse_when(std::string_view text, std::int64_t now) {
    if (text.empty()) return bad_when(text, k_forms);
    if (text.front() == '+') return parse_relative(text, now);
    if (text.size() >= 16 && text[4] == '-') return parse_local(text);
    return parse_epoch(text);
}

}  // namespace vqs::cli
