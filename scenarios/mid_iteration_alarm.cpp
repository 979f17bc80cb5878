// The alarm-latency scenarios: an alarm whose time has come must reach a
// running listener within 5 seconds, whether it is planted while the listener
// is inside its poll loop with its agent busy, or was already overdue when the
// listener started. Each scenario runs a real listener on a thread of this
// process against a private home and watches the pulse file and the spool
// from outside.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vqs/poll.hpp>
#include <vqs/pulse_file.hpp>
#include "common/now.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "harness/listener_thread.hpp"
#include "harness/private_home.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

using namespace std::chrono_literals;

constexpr auto k_fire_bound = 5s;
constexpr auto k_fire_poll = 200ms;
constexpr std::string_view k_fired_prefix = "TIMED PULSE ";

// 0 when the clock reads before the Unix epoch.
std::string nanos_text() {
    const EpochNanos nanos = epoch_nanos();
    return to_decimal(nanos.before_epoch ? 0 : nanos.value);
}

// The test home: one per process run, "vqs-18.7.1-test-{pid}-{nanos}" below
// the system temporary directory, with "vqs" inside as the product home. It
// is never removed, so a failed run leaves its files to look at. The
// environment is set once, in this order, and nothing else in it is
// touched: a VQS_TRACE of the caller's stays in force. Directory creation
// errors are ignored (the listener then fails in its own way); the missing
// parents, the temporary directory itself included, are created.
void prepare_test_home() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::filesystem::path home =
            platform::system_temp_directory() /
            ("vqs-18.7.1-test-" + std::to_string(platform::current_pid()) + "-" + nanos_text());
        std::error_code ignored;
        std::filesystem::create_directories(home, ignored);
        std::filesystem::create_directories(home / "vqs", ignored);
        const std::string root = path_to_utf8(home);
        for (const test::EnvSetting& setting : std::vector<test::EnvSetting>{
                 {"HOME", root},
                 {"USERPROFILE", root},
                 {"VQS_HOME", path_to_utf8(home / "vqs")},
                 {"VQS_TRAMPOLINE_GUARD", "1"},
             }) {
            test::apply_env(setting);
        }
    });
}

std::string scenario_id(std::string_view prefix) {
    return std::string(prefix) + "-" + std::to_string(platform::current_pid()) + "-" + nanos_text();
}

void remove_listener_files(std::string_view id) {
    std::error_code ignored;
    std::filesystem::remove(pulse_file_path(id), ignored);
    std::filesystem::remove_all(perch_dir(id), ignored);
}

bool pulse_file_emptied(std::string_view id) {
    const std::filesystem::path path = pulse_file_path(id);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return false;
    const Result<std::string> text = platform::read_file(path);
    return trim_unicode_space(text ? std::string_view(*text) : std::string_view()) == "[]";
}

bool fired_row_pending(std::string_view id, const std::filesystem::path& wyxery) {
    const auto rows = peek_undelivered(id, wyxery);
    if (!rows) return false;
    for (const SpoolMessage& row : *rows) {
        if (row.body.size() >= k_fired_prefix.size() &&
            std::string_view(row.body).substr(0, k_fired_prefix.size()) == k_fired_prefix) {
            return true;
        }
    }
    return false;
}

// True once the listener has fired its alarm: the pulse file reads "[]" or
// the spool holds an undelivered "TIMED PULSE " row. The deadline is checked
// only at the top of a pass, so a started pass always makes both checks.
bool wait_for_fire(std::string_view id) {
    const auto deadline = std::chrono::steady_clock::now() + k_fire_bound;
    const std::filesystem::path wyxery = wyxery_dir();
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (pulse_file_emptied(id)) return true;
        if (fired_row_pending(id, wyxery)) return true;
        std::this_thread::sleep_for(k_fire_poll);
    }
}

PollOptions scenario_options(const std::string& id) {
    PollOptions options;
    options.wyx_id = id;
    options.mode = "msg";
    options.force = true;
    options.live = true;
    options.psyche = false;
    options.interval_ms = 500;
    options.session_id = std::nullopt;
    options.pulse_after_secs = 30;
    options.exit_after_delivery = false;
    return options;
}

// Removes the listener's pulse file and perch (its `ready` marker with it) and
// waits for it to return; reports a listener that did not return in time,
// ended with an unrecoverable error or returned a status other than 0.
void remove_files_and_join(test::ListenerThread& listener, std::string_view id) {
    remove_listener_files(id);
    const std::string problem = listener.stop();
    if (!problem.empty()) ADD_FAILURE() << problem;
}

TEST(MidIterationAlarm, mid_iteration_alarm_fires_within_5s) {
    prepare_test_home();
    const std::string id = scenario_id("mid-iter");
    remove_listener_files(id);
    test::ListenerThread listener(scenario_options(id));

    // The scenario's own step: let the listener finish start-up and enter its loop.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(plant_alarm(id, now_secs() + 2, "mid-iter-fire-me").ok());
    clear_idle_ready(id);  // the agent is now busy, mid-iteration
    const bool fired = wait_for_fire(id);

    remove_files_and_join(listener, id);
    if (!fired) {
        FAIL() << "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)";
    }
}

TEST(MidIterationAlarm, startup_scan_still_fires_within_5s) {
    prepare_test_home();
    const std::string id = scenario_id("startup-scan");
    remove_listener_files(id);
    EXPECT_TRUE(plant_alarm(id, now_secs() - 5, "startup-scan-fire-me").ok());
    test::ListenerThread listener(scenario_options(id));

    const bool fired = wait_for_fire(id);

    remove_files_and_join(listener, id);
    if (!fired) {
        FAIL() << "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)";
    }
}

}  // namespace
}  // namespace vqs

// What this program is, printed before GoogleTest's own option list.
constexpr std::string_view k_about =
    "mid_iteration_alarm: the vqs alarm-latency scenarios (a GoogleTest program)\n"
    "\n"
    "Checks that an alarm whose time has come reaches a running listener within\n"
    "5 seconds: one planted while the listener is busy inside its poll loop, and\n"
    "one already overdue when the listener starts. Each scenario runs a real\n"
    "listener on a thread of this process against a private home below the\n"
    "system temporary directory, kept after the run. It reads and writes\n"
    "nothing of the user's own home. Exits 0 when every scenario passed.\n"
    "\n"
    "One scenario alone: --gtest_filter=*startup_scan*\n"
    "\n";

int main(int argc, char** argv) {
    vqs::platform::configure_standard_streams();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?" || arg == "--gtest_help") {
            std::fwrite(k_about.data(), 1, k_about.size(), stdout);
            std::fflush(stdout);
            break;
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
