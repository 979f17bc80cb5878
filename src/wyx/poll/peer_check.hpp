// Who may hand the listener a frame: processes of the listener's own user
// only. An AI agent reads the listener's standard output as its input, so a
// frame from anyone else would let a stranger write the agent's instructions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/peer_owner.hpp"

namespace vqs {

enum class PeerVerdict {
    accept,
    // The system cannot name owners at all (Wine): served, with a one-time
    // warning that the check could not be made.
    accept_unverified,
    // The owner could not be established although the system names owners:
    // the sender closed before it was asked (a bare sender writes its frame
    // and closes at once). The frame is read but kept in the hold, never
    // handed to the agent.
    hold,
    // Held too, for another reason: a process still holds the far end, but
    // the system would not name its user to the listener (Windows: an
    // elevated sender, to a listener that is not elevated).
    hold_unreadable,
    // Another user's process: closed unread.
    refuse,
};

// The same user is served; another user is refused; an owner that cannot be
// established is held, except where the system hides every owner.
PeerVerdict judge_peer(platform::PeerOwner owner, bool owners_hidden);

// Why a frame went to the hold; each reason has its own warning lines.
enum class HoldReason {
    closed,      // the sender had closed before its owner could be checked
    unreadable,  // the system would not name the sending process's user
};

// The reason of a verdict that holds; none for the others.
std::optional<HoldReason> hold_reason(PeerVerdict verdict);

// The hold's warning lines, for `total` frames of listener `id`: kept in
// the hold, or not kept because of `why`.
std::string held_warning(HoldReason reason, std::uint64_t total, std::string_view id);
std::string hold_refused_warning(HoldReason reason, std::uint64_t total, std::string_view id,
                                 std::string_view why);

inline constexpr std::chrono::seconds k_refusal_warning_interval{60};

// Counts events and says when their warning line is due: at the first one,
// then at most once per interval, always with the total.
class WarningPace {
public:
    using Clock = std::chrono::steady_clock;

    // Counts `n` events at `now`; the total when a warning is due now.
    std::optional<std::uint64_t> counted(Clock::time_point now, std::uint64_t n = 1);
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_ = 0;
    std::optional<Clock::time_point> last_warning_;
};

// The refusals of other users' connections, with their warning text.
class RefusalLog {
public:
    using Clock = WarningPace::Clock;

    // Counts one refusal at `now`; the warning text when one is due now.
    std::optional<std::string> refused(Clock::time_point now);
    std::uint64_t count() const { return pace_.count(); }

private:
    WarningPace pace_;
};

// The check for a freshly accepted connection. A refused one is counted and
// reported (a red warning line on standard error, rate limited); the caller
// closes it without reading a byte. A held one is read; its frame goes to
// the hold.
PeerVerdict admit_peer(const platform::TcpStream& stream);

}  // namespace vqs
