// Handoff: the child's arguments and environment, and the paths of hand_off
// that end without a child running (defer, bubble, failed start).
#include "wyx/poll/handoff.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry/registry.hpp"
#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "support/text.hpp"
#include "wyx/poll/endpoint.hpp"
#include "wyx/poll/render.hpp"

namespace vqs {
namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The two modes never add up: when both are set the child gets only --psyche, so psyche is decided
// before live. The id and the word listen stay in front whichever flag follows, and with neither
// mode there is no flag at all.
TEST(HandoffArgumentsTest, FlagsFollowTheLoopsModes) {
    struct Case {
        bool live;
        bool psyche;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {true, false, {"poll", "agent-7", "listen", "--live"}},
        {false, true, {"poll", "agent-7", "listen", "--psyche"}},
        {true, true, {"poll", "agent-7", "listen", "--psyche"}},
        {false, false, {"poll", "agent-7", "listen"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(child_arguments("agent-7", c.live, c.psyche), c.expected)
            << "live=" << c.live << " psyche=" << c.psyche;
    }
}

// Marks already in the parent are removed by whole name, ignoring case, and fresh ones are
// appended. Of the nine entries here four go (two spellings of each mark, whatever their values),
// five stay in their order, and two are added, which makes seven. WYX_HANDOFF_CHILDREN only begins
// like a mark, so it must stay.
TEST(HandoffEnvironmentTest, MarksTheChildAndDropsEarlierMarks) {
    const Environment parent{
        {"PATH", "/bin"},
        {"wyx_handoff_child", "0"},
        {"=C:", "C:\\work"},
        {"Vqs_Trampoline_Guard", "x"},
        {"WYX_HANDOFF_CHILDREN", "kept"},
        {"WYX_SESSION_ID", "s-1"},
        {"VQS_TRAMPOLINE_GUARD", "1"},
        {"WYX_HANDOFF_CHILD", ""},
        {"EMPTY", ""},
    };
    // Vectors compare in order, so this also fixes that the survivors keep the parent's sequence
    // and that the marks come last, child mark first.
    const Environment expected{
        {"PATH", "/bin"},
        {"=C:", "C:\\work"},
        {"WYX_HANDOFF_CHILDREN", "kept"},
        {"WYX_SESSION_ID", "s-1"},
        {"EMPTY", ""},
        {"WYX_HANDOFF_CHILD", "1"},
        {"VQS_TRAMPOLINE_GUARD", "1"},
    };
    EXPECT_EQ(child_environment(parent), expected);
}

TEST(HandoffEnvironmentTest, EmptyParentStillGetsBothMarks) {
    const Environment expected{{"WYX_HANDOFF_CHILD", "1"}, {"VQS_TRAMPOLINE_GUARD", "1"}};
    EXPECT_EQ(child_environment({}), expected);
}

// Presence is what counts, not content: an empty value and even "0" mean yes. Setting a mark to
// "0" therefore does not switch it off; it has to be unset.
TEST(HandoffPresenceTest, AnyValueCountsAsPresent) {
    {
        test::ScopedEnv wrapper("WYX_UNDER_WRAPPER", std::nullopt);
        test::ScopedEnv child("WYX_HANDOFF_CHILD", std::nullopt);
        EXPECT_FALSE(is_under_wrapper());
        EXPECT_FALSE(is_handoff_child());
    }
    {
        test::ScopedEnv wrapper("WYX_UNDER_WRAPPER", "");
        test::ScopedEnv child("WYX_HANDOFF_CHILD", "0");
        EXPECT_TRUE(is_under_wrapper());
        EXPECT_TRUE(is_handoff_child());
    }
}

// A listener's visible state around hand_off: a registered endpoint and a
// `ready` file in its perch.
class HandOffTest : public ::testing::Test {
protected:
    // The perch directory has to exist before `ready` can be written into it. The last assertion
    // makes sure the registry row is there beforehand, since otherwise a later check that it is
    // gone would prove nothing.
    void SetUp() override {
        std::filesystem::create_directories(perch_dir(id_));
        test::write_text(ready_path(id_), "");
        auto started = start_endpoint(id_, std::chrono::milliseconds(500));
        ASSERT_OK(started);
        endpoint_ = std::move(started.value());
        ASSERT_TRUE(registered());
    }

    bool registered() const { return lookup_address(id_, wyxery_dir()).has_value(); }
    bool ready_exists() const { return std::filesystem::exists(ready_path(id_)); }

    // Runs hand_off and returns its exit status and everything it wrote to
    // standard error.
    std::pair<int, std::string> run(const std::filesystem::path& target, bool live = true,
                                    bool psyche = false) {
        ::testing::internal::CaptureStderr();
        // The endpoint is passed without a move and stays a member, so a test can read its closed
        // flag after the call.
        const int code = hand_off(id_, target, live, psyche, endpoint_, ready_path(id_));
        return {code, ::testing::internal::GetCapturedStderr()};
    }

    // Never started: a handoff that spawned it would fail visibly.
    std::filesystem::path missing_target() const {
        return home_.root() / "nowhere" / "wyx-missing";
    }

    // Declared first, so it is destroyed last: the endpoint and the environment members below go
    // away while the home still exists.
    test::TestHome home_;
    // Both marks start out unset, so a test run that itself sits under a wrapper or in a handoff
    // child does not take the defer or bubble path by accident.
    test::ScopedEnv wrapper_{"WYX_UNDER_WRAPPER", std::nullopt};
    test::ScopedEnv child_{"WYX_HANDOFF_CHILD", std::nullopt};
    const std::string id_ = "handoff-agent";
    MessageEndpoint endpoint_;
};

// Deferring hands everything back as it was: status 2, one plain line, and the `ready` file,
// registry row and open endpoint all left in place.
TEST_F(HandOffTest, UnderWrapperDefersAndCleansNothing) {
    test::ScopedEnv wrapper("WYX_UNDER_WRAPPER", "");
    const auto [code, err] = run(missing_target());
    EXPECT_EQ(code, 2);
    EXPECT_EQ(err, "HANDOFF_DEFER:handoff-agent\n");
    EXPECT_TRUE(ready_exists());
    EXPECT_TRUE(registered());
    EXPECT_FALSE(endpoint_.closed);
}

// With both marks set the wrapper decides. Were the child mark looked at first, the status would
// be 42 and `ready` and the row would be gone.
TEST_F(HandOffTest, WrapperWinsOverHandoffChild) {
    test::ScopedEnv wrapper("WYX_UNDER_WRAPPER", "1");
    test::ScopedEnv child("WYX_HANDOFF_CHILD", "1");
    const auto [code, err] = run(missing_target());
    EXPECT_EQ(code, 2);
    EXPECT_EQ(err, "HANDOFF_DEFER:handoff-agent\n");
    EXPECT_TRUE(ready_exists());
    EXPECT_TRUE(registered());
}

TEST_F(HandOffTest, HandoffChildBubblesWithoutSpawning) {
    test::ScopedEnv child("WYX_HANDOFF_CHILD", "1");
    // An attempt to start the missing target would add the HANDOFF and HANDOFF_FAILED lines, so
    // the exact match on one bubble line below also shows that nothing was started.
    const auto [code, err] = run(missing_target());
    EXPECT_EQ(code, 42);
    EXPECT_EQ(err, "HANDOFF_BUBBLE:handoff-agent\n");
    EXPECT_FALSE(ready_exists());
    EXPECT_FALSE(registered());
    EXPECT_TRUE(endpoint_.closed);
}

TEST_F(HandOffTest, TargetThatCannotStartEndsWithOne) {
    const auto target = missing_target();
    const auto [code, err] = run(target);
    EXPECT_EQ(code, 1);
    const auto announced =
        format_status_line(Glyph::check, "HANDOFF:handoff-agent target=" + path_to_utf8(target));
    // This must stop the test on a mismatch: if the output were shorter than the announcement, the
    // substr that cuts it off below would throw.
    ASSERT_EQ(err.substr(0, announced.size()), announced);
    // The start error's text is the platform's own; the warning wraps it.
    const auto failed = format_warning_line("HANDOFF_FAILED:handoff-agent ");
    const auto warning = err.substr(announced.size());
    // The last escape character begins the closing colour sequence. Splitting there gives a head
    // (opening colour and text) and an ending, between which the platform's own error text may
    // stand.
    const auto reset = failed.rfind('\x1b');
    EXPECT_EQ(warning.substr(0, reset), failed.substr(0, reset)) << warning;
    EXPECT_NE(warning.find(" failed (err="), std::string::npos) << warning;
    const auto ending = failed.substr(reset);
    // Guards the unsigned subtraction on the next line, which would wrap around if the warning
    // were shorter than the ending.
    ASSERT_GE(warning.size(), ending.size());
    EXPECT_EQ(warning.substr(warning.size() - ending.size()), ending);
    // Unregistered and `ready` deleted before the start was attempted.
    EXPECT_FALSE(ready_exists());
    EXPECT_FALSE(registered());
}

}  // namespace
}  // namespace vqs
