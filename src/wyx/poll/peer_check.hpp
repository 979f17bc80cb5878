// Who may hand the listener a frame: processes of the listener's own user
// only. An AI agent reads the listener's standard output as its input, so a
// frame from anyone else would let a stranger write the agent's instructions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/peer_owner.hpp"

namespace vqs {

enum class PeerVerdict {
    accept,
    // The system cannot name owners at all (Wine): served, with a one-time
    // warning that the check could not be made.
    accept_unverified,
    refuse,
};

// The same user is served; another user is refused, and so is an owner that
// cannot be established, except where the system hides every owner.
PeerVerdict judge_peer(platform::PeerOwner owner, bool owners_hidden);

inline constexpr std::chrono::seconds k_refusal_warning_interval{60};

// Counts refused connections and says when the warning line is due: at the
// first refusal, then at most once per interval, always with the total.
class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;

    // Counts one refusal at `now`; the warning text when one is due now.
    std::optional<std::string> refused(Clock::time_point now);
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_ = 0;
    std::optional<Clock::time_point> last_warning_;
};

// The check for a freshly accepted connection: true when it may be read. A refused one
// is counted and reported (a red warning line on standard error, rate
// limited); the caller closes it without reading a byte.
bool admit_peer(const platform::TcpStream& stream);

}  // namespace vqs
