// The same-user decision and the refusal report's pace, on fixtures.
#include "wyx/poll/peer_check.hpp"

#include <chrono>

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
    const Case cases[] = {
        {PeerOwner::same_user, false, PeerVerdict::accept},
        {PeerOwner::other_user, false, PeerVerdict::refuse},
        // Closed before it could be asked: read, but for the hold only.
        {PeerOwner::unknown, false, PeerVerdict::hold},
        {PeerOwner::same_user, true, PeerVerdict::accept},
        // Where owners are hidden a known other user is still refused.
        {PeerOwner::other_user, true, PeerVerdict::refuse},
        {PeerOwner::unknown, true, PeerVerdict::accept_unverified},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge_peer(c.owner, c.hidden), c.verdict)
            << "owner " << static_cast<int>(c.owner) << ", hidden " << c.hidden;
    }
}

TEST(PeerCheckTest, RefusalsAreReportedAtOnceThenAtMostOncePerInterval) {
    RefusalLog log;
    const auto t0 = RefusalLog::Clock::time_point{} + 1000s;
    const auto first = log.refused(t0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "REFUSED: 1 connection from another user's processes, closed unread");
    EXPECT_FALSE(log.refused(t0 + 1s).has_value());
    EXPECT_FALSE(log.refused(t0 + k_refusal_warning_interval - 1ms).has_value());
    const auto next = log.refused(t0 + k_refusal_warning_interval);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, "REFUSED: 4 connections from another user's processes, closed unread");
    EXPECT_FALSE(log.refused(t0 + k_refusal_warning_interval + 30s).has_value());
    EXPECT_EQ(log.count(), 5u);
}

}  // namespace
}  // namespace vqs
