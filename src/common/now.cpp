// The seconds clock and nanosecond time stamps.
#include "common/now.hpp"

#include <algorithm>
#include <chrono>

#include "support/fatal_error.hpp"

namespace vqs {

// Reads the system clock as whole seconds, as the time left until a given second, or as a
// nanosecond count, and prints such a count in decimal. A clock before the epoch makes now_secs
// and until_second throw, while epoch_nanos reports it in a flag.
std::int64_t now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) throw FatalError("System clock before UNIX epoch");
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::chrono::nanoseconds until_second(std::int64_t epoch) {
    // Far-off seconds are capped before converting, so that the nanosecond
    // count cannot overflow; no caller waits that long in one go.
    constexpr std::int64_t k_cap_secs = 31LL * 24 * 3600;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) throw FatalError("System clock before UNIX epoch");
    // With the clock at 100.25 s and epoch 102, whole is 100 and the result is 1.75 s; for epoch
    // 100 it is zero.
    const auto whole = std::chrono::floor<std::chrono::seconds>(since);
    if (epoch <= whole.count()) return std::chrono::nanoseconds::zero();
    if (epoch - whole.count() > k_cap_secs) return std::chrono::seconds(k_cap_secs);
    return std::chrono::seconds(epoch) -
           std::chrono::duration_cast<std::chrono::nanoseconds>(since);
}

EpochNanos epoch_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return {true, 0};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    // Widened before multiplying, so the product is formed in 128 bits.
    return {false,
            static_cast<uint128>(secs.count()) * 1000000000u + static_cast<uint128>(sub.count())};
}

std::string to_decimal(uint128 value) {
    std::string digits;
    // The body runs once even for 0, which gives "0" and not an empty string. Digits come out
    // lowest first, hence the reversal.
    do {
        digits += static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace vqs
