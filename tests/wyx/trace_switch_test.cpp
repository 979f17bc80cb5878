// The trace switch belongs to the host: it may turn VQS_TRACE on while a
// listener runs, with the C library's own call, and the listener's next
// iteration traces.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <vqs/poll.hpp>
#include <vqs/pulse_file.hpp>
#include "common/now.hpp"
#include "harness/listener_thread.hpp"
#include "harness/test_home.hpp"
#include "platform/env.hpp"

namespace vqs {
namespace {

using namespace std::chrono_literals;

TEST(TraceSwitchTest, AHostTurnsTracingOnWhileAListenerRuns) {
    test::TestHome home;
    const std::string id = "trace-switch";
    PollOptions options;
    options.wyx_id = id;
    options.mode = "msg";
    options.force = true;
    options.interval_ms = 50;
    test::ListenerThread listener(options);
    ASSERT_TRUE(listener.wait_ready(15s));
    // An alarm due now has left the pulse file once the listener ran whole
    // iterations: the first with tracing off, the second after the switch.
    const auto fire = [&](const char* message) {
        EXPECT_TRUE(plant_alarm(id, now_secs() - 1, message).ok());
        return test::wait_until(
            [&] { return load_pulse_file(pulse_file_path(id)).records.empty(); }, 15s);
    };
    ASSERT_TRUE(fire("untraced"));

    testing::internal::CaptureStderr();
    // platform::set_env is setenv(3) (SetEnvironmentVariable on Windows)
    // and nothing more: the call a host makes.
    ASSERT_TRUE(platform::set_env("VQS_TRACE", "1").ok());
    const bool fired = fire("traced");
    (void)platform::unset_env("VQS_TRACE");
    const std::string traced = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(fired);
    EXPECT_NE(traced.find("[POLL-DEBUG]"), std::string::npos) << traced;
    EXPECT_EQ(listener.stop(), "");
}

}  // namespace
}  // namespace vqs
