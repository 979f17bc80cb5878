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
            break;
    }
    return owners_hidden ? PeerVerdict::accept_unverified : PeerVerdict::hold;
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
    if (verdict == PeerVerdict::accept || verdict == PeerVerdict::hold) return verdict;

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
