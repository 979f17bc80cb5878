// The same-user check on accepted connections and its reporting.
#include "wyx/poll/peer_check.hpp"

#include <mutex>

#include "wyx/poll/render.hpp"

namespace vqs {

PeerVerdict judge_peer(platform::PeerOwner owner, bool owners_hidden) {
    switch (owner) {
        case platform::PeerOwner::same_user:
            return PeerVerdict::accept;
        case platform::PeerOwner::other_user:
            return PeerVerdict::refuse;
        case platform::PeerOwner::unknown:
        case platform::PeerOwner::unreadable:
            break;
    }
    if (owners_hidden) return PeerVerdict::accept_unverified;
    return owner == platform::PeerOwner::unreadable ? PeerVerdict::hold_unreadable
                                                    : PeerVerdict::hold;
}

std::optional<HoldReason> hold_reason(PeerVerdict verdict) {
    if (verdict == PeerVerdict::hold) return HoldReason::closed;
    if (verdict == PeerVerdict::hold_unreadable) return HoldReason::unreadable;
    return std::nullopt;
}

namespace {

// What the frames of each hold reason came from.
std::string_view held_from(HoldReason reason) {
    switch (reason) {
        case HoldReason::closed:
            return "from connections that closed before their owner could be checked";
        case HoldReason::unreadable:
            break;
    }
    return "from processes whose user the system would not name to this listener";
}

}  // namespace

std::string held_warning(HoldReason reason, std::uint64_t total, std::string_view id) {
    const std::string held =
        "HELD:" + std::to_string(total) + " message(s) " + std::string(held_from(reason));
    const std::string listing = "wyx held " + std::string(id);
    if (reason == HoldReason::closed) return held + " (" + listing + ")";
    // An elevated sender is the usual cause, and the same elevation the cure.
    return held + ", such as an elevated sender (run the listener at the sender's elevation, or " +
           listing + ")";
}

std::string hold_refused_warning(HoldReason reason, std::uint64_t total, std::string_view id,
                                 std::string_view why) {
    return "HOLD_REFUSED:" + std::to_string(total) + (total == 1 ? " message " : " messages ") +
           std::string(held_from(reason)) + " were not kept: " + std::string(why) + " (wyx held " +
           std::string(id) + ")";
}

std::optional<std::uint64_t> WarningPace::counted(Clock::time_point now, std::uint64_t n) {
    count_ += n;
    if (last_warning_ && now - *last_warning_ < k_refusal_warning_interval) return std::nullopt;
    last_warning_ = now;
    return count_;
}

std::optional<std::string> RefusalLog::refused(Clock::time_point now) {
    const auto total = pace_.counted(now);
    if (!total) return std::nullopt;
    return "REFUSED: " + std::to_string(*total) + (*total == 1 ? " connection" : " connections") +
           " from another user's processes, closed unread";
}

namespace {

// One log per process: every endpoint of the process reports into it.
struct Reports {
    std::mutex mutex;
    RefusalLog refusals;
    bool unverified_warned = false;
};

Reports& reports() {
    static Reports instance;
    return instance;
}

}  // namespace

PeerVerdict admit_peer(const platform::TcpStream& stream) {
    // Where the system hides every owner the lookup could only come back
    // empty, and it walks the whole connection table: it is not made at all.
    const bool hidden = platform::connection_owners_hidden();
    const PeerVerdict verdict =
        judge_peer(hidden ? platform::PeerOwner::unknown : platform::peer_owner(stream), hidden);
    if (verdict == PeerVerdict::accept || hold_reason(verdict)) return verdict;

    Reports& r = reports();
    std::optional<std::string> warning;
    {
        const std::lock_guard<std::mutex> hold(r.mutex);
        if (verdict == PeerVerdict::accept_unverified) {
            if (std::exchange(r.unverified_warned, true)) return verdict;
            warning =
                "connection owners cannot be verified on this system (Wine): serving "
                "connections without the same-user check";
        } else {
            warning = r.refusals.refused(RefusalLog::Clock::now());
        }
    }
    // A failed warning must not turn a refusal into an acceptance.
    if (warning) {
        try {
            print_warning_line(*warning);
        } catch (...) {
        }
    }
    return verdict;
}

}  // namespace vqs
