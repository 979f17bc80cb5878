// Console stop registration and the standard streams, each exercised in a
// child process: registration is once per process, and the test process
// must keep its own signal handling.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/console.hpp"
#include "platform/system.hpp"
#include "support/text.hpp"

namespace vqs::platform {
namespace {

using namespace std::chrono_literals;

// Exit 0 when the first registration succeeds and the second fails without
// taking over: the first flag stays the one that is set.
VQS_CHILD_MODE(console_register_twice) {
    static std::atomic<bool> first{false};
    static std::atomic<bool> second{false};
    if (!register_console_stop(first)) return 10;
    if (register_console_stop(second)) return 11;
    if (register_console_stop(first)) return 12;
    return 0;
}

// args: directory for marker files. Waits for two stop events in turn,
// reporting each on standard output, and ends normally afterwards: the
// events set the flag and never end the process.
VQS_CHILD_MODE(console_two_stops) {
    if (args.size() != 1) return 99;
    const auto dir = path_from_utf8(args[0]);
    static std::atomic<bool> stop{false};
    if (!register_console_stop(stop)) return 98;
    configure_standard_streams();
    for (const char* round : {"first", "second"}) {
        test::write_text(dir / (std::string(round) + ".ready"), "");
        if (!test::wait_until([] { return stop.load(); }, 60s)) return 4;
        stop.store(false);
        if (!write_stdout(std::string("stopped ") + round + "\n")) return 5;
    }
    return 0;
}

// args: directory for the ready marker. Stops in order when its console
// closes: a stop that takes two seconds (longer than the moment the close
// gives a process whose handler returned, to tell the two apart), then a
// last line and a normal end.
VQS_CHILD_MODE(console_close_stop) {
    if (args.size() != 1) return 99;
    static std::atomic<bool> stop{false};
    if (!register_console_stop(stop)) return 98;
    configure_standard_streams();
    test::write_text(path_from_utf8(args[0]) / "close.ready", "");
    if (!test::wait_until([] { return stop.load(); }, 60s)) return 4;
    std::this_thread::sleep_for(2s);
    if (!write_stdout("stopped in order\n")) return 5;
    return 0;
}

// args: text for standard output, text for standard error.
VQS_CHILD_MODE(console_write) {
    if (args.size() != 2) return 99;
    configure_standard_streams();
    configure_standard_streams();  // a second call is harmless
    if (!write_stdout(args[0])) return 5;
    if (!write_stderr(args[1])) return 6;
    if (!write_stdout("")) return 7;
    return 0;
}

class ConsoleTest : public ::testing::Test {
protected:
    Result<ChildProcess> start(const std::vector<std::string>& args) {
        std::vector<std::string> full = {"--vqs-child"};
        full.insert(full.end(), args.begin(), args.end());
        ChildOptions options;
        options.stdout_file = dir_.path() / "out.txt";
        options.stderr_file = dir_.path() / "err.txt";
        return ChildProcess::start(test::self_executable(), full, options);
    }
    std::string out() const { return test::read_text(dir_.path() / "out.txt"); }
    std::string err() const { return test::read_text(dir_.path() / "err.txt"); }
    test::TempDir dir_;
};

TEST_F(ConsoleTest, SecondRegistrationFails) {
    auto child = start({"console_register_twice"});
    ASSERT_OK(child);
    EXPECT_EQ(child->wait_for(30s), 0);
}

TEST_F(ConsoleTest, EachInterruptSetsTheFlagAndTheProcessSurvives) {
    auto child = start({"console_two_stops", path_to_utf8(dir_.path())});
    ASSERT_OK(child);
    const auto first = dir_.path() / "first.ready";
    const auto second = dir_.path() / "second.ready";
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(first); }, 30s))
        << "stderr: " << err();
    const auto sent = child->interrupt();
    if (!sent.ok() && sent.error().kind == ErrorKind::other && os_family() == OsFamily::windows) {
        GTEST_SKIP() << "this platform cannot interrupt another process";
    }
    ASSERT_OK(sent);
    // The child survived the first stop when it waits for the second.
    ASSERT_TRUE(test::wait_after_interrupt(
        *child, [&] { return std::filesystem::exists(second); }, 30s))
        << "stderr: " << err();
    ASSERT_OK(child->interrupt());
    EXPECT_EQ(test::wait_after_interrupt(*child, 30s), 0) << "stderr: " << err();
    EXPECT_EQ(out(), "stopped first\nstopped second\n");
}

// A closed console (a terminal hung up, on POSIX) ends the process only
// once its orderly stop is over: the handler holds the close while the
// stop runs, and the process ends by itself, with its own status.
TEST_F(ConsoleTest, AClosedConsoleWaitsForTheOrderlyStop) {
    auto child = start({"console_close_stop", path_to_utf8(dir_.path())});
    ASSERT_OK(child);
    ASSERT_TRUE(
        test::wait_until([&] { return std::filesystem::exists(dir_.path() / "close.ready"); }, 30s))
        << "stderr: " << err();
    ASSERT_OK(child->close_console());
    EXPECT_EQ(child->wait_for(30s), 0) << "stderr: " << err();
    EXPECT_EQ(out(), "stopped in order\n");
}

TEST_F(ConsoleTest, WritesReachTheStandardStreamsUnchanged) {
    // Escape sequences and line feeds pass as they are (no CRLF translation).
    const std::string colored = "\x1b[36m\xE2\x9C\x93 READY:x\x1b[0m\n";
    auto child = start({"console_write", "EVENT line\nsecond\n", colored});
    ASSERT_OK(child);
    EXPECT_EQ(child->wait_for(30s), 0);
    EXPECT_EQ(out(), "EVENT line\nsecond\n");
    EXPECT_EQ(err(), colored);
}

}  // namespace
}  // namespace vqs::platform
