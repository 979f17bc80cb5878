// The same-user decision and the refusal report's pace, on fixtures.
#include "wyx/poll/peer_check.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace vqs {
namespace {

using namespace std::chrono_literals;
using platform::PeerOwner;

TEST(PeerCheckTest, OnlyTheSameUserIsServedExceptWhereOwnersAreHidden) {
    struct Case {
        PeerOwner owner;
        bool hidden;
        PeerVerdict verdict;
    };
    // Four owner answers, first with owners visible, then hidden. Hiding changes just the two
    // undecided answers: unknown and unreadable turn from a hold into accept_unverified, while
    // same_user and other_user are judged alike in both halves.
    const Case cases[] = {
        {PeerOwner::same_user, false, PeerVerdict::accept},
        {PeerOwner::other_user, false, PeerVerdict::refuse},
        // Closed before it could be asked: read, but for the hold only.
        {PeerOwner::unknown, false, PeerVerdict::hold},
        // Still there, but the system would not name its user: held too.
        {PeerOwner::unreadable, false, PeerVerdict::hold_unreadable},
        {PeerOwner::same_user, true, PeerVerdict::accept},
        // Where owners are hidden a known other user is still refused.
        {PeerOwner::other_user, true, PeerVerdict::refuse},
        {PeerOwner::unknown, true, PeerVerdict::accept_unverified},
        {PeerOwner::unreadable, true, PeerVerdict::accept_unverified},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge_peer(c.owner, c.hidden), c.verdict)
            << "owner " << static_cast<int>(c.owner) << ", hidden " << c.hidden;
    }
}

// The reason is an optional that is filled for the two holds and empty otherwise. The loop covers
// refuse too, although its variable is called served: a refused connection has no hold reason
// either.
TEST(PeerCheckTest, OnlyTheHoldingVerdictsHaveAHoldReason) {
    EXPECT_EQ(hold_reason(PeerVerdict::hold), HoldReason::closed);
    EXPECT_EQ(hold_reason(PeerVerdict::hold_unreadable), HoldReason::unreadable);
    for (const PeerVerdict served :
         {PeerVerdict::accept, PeerVerdict::accept_unverified, PeerVerdict::refuse}) {
        EXPECT_FALSE(hold_reason(served).has_value()) << static_cast<int>(served);
    }
}

// The closed case's lines are relied on as they stand; the other reason
// says what happened and what cures it.
TEST(PeerCheckTest, HoldWarningsSayWhyTheOwnerIsUnknown) {
    struct Case {
        HoldReason reason;
        std::uint64_t total;
        std::string held;
        std::string refused;
    };
    // The totals 1 and 3 exercise the wording: the held line says "message(s)" for both, while the
    // refused line switches from "1 message" to "3 messages". Its text after the colon is the
    // cause handed in by the caller, put in unchanged.
    const Case cases[] = {
        {HoldReason::closed, 1,
         "HELD:1 message(s) from connections that closed before their owner could be checked "
         "(wyx held t1)",
         "HOLD_REFUSED:1 message from connections that closed before their owner could be "
         "checked were not kept: the hold of t1 is full (wyx held t1)"},
        {HoldReason::unreadable, 3,
         "HELD:3 message(s) from processes whose user the system would not name to this "
         "listener, such as an elevated sender (run the listener at the sender's elevation, "
         "or wyx held t1)",
         "HOLD_REFUSED:3 messages from processes whose user the system would not name to this "
         "listener were not kept: the hold of t1 is full (wyx held t1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(held_warning(c.reason, c.total, "t1"), c.held);
        EXPECT_EQ(hold_refused_warning(c.reason, c.total, "t1", "the hold of t1 is full"),
                  c.refused);
    }
}

// Each call counts one refusal, and the text carries the running total, not the number since the
// last report. The calls at t0, +1s, 1ms before the interval and at the interval make the second
// report say 4, though only three came after the first.
TEST(PeerCheckTest, RefusalsAreReportedAtOnceThenAtMostOncePerInterval) {
    RefusalLog log;
    // Times are passed in by the caller, so the test steps through the interval without sleeping.
    const auto t0 = RefusalLog::Clock::time_point{} + 1000s;
    const auto first = log.refused(t0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "REFUSED: 1 connection from another user's processes, closed unread");
    EXPECT_FALSE(log.refused(t0 + 1s).has_value());
    EXPECT_FALSE(log.refused(t0 + k_refusal_warning_interval - 1ms).has_value());
    // The boundary is inclusive: exactly one interval after the last report is late enough, one
    // millisecond less is not.
    const auto next = log.refused(t0 + k_refusal_warning_interval);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, "REFUSED: 4 connections from another user's processes, closed unread");
    // The wait starts again from the second report, so 30 seconds after it the log is still
    // silent. This relies on the interval being longer than that.
    EXPECT_FALSE(log.refused(t0 + k_refusal_warning_interval + 30s).has_value());
    // Refusals that returned no text are counted as well: five calls, two reports.
    EXPECT_EQ(log.count(), 5u);
}

}  // namespace
}  // namespace vqs
