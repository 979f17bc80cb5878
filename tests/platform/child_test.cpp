// ChildProcess: exit codes, output files, working directory, environment,
// bounded waits, interrupt, terminate and the destructor.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/text.hpp"

namespace vqs::platform {
namespace {

using namespace std::chrono_literals;

// args: exit code.
VQS_CHILD_MODE(child_exit_with) {
    // 99 marks wrong usage, here and in the other modes that check their arguments.
    return args.size() == 1 ? std::stoi(args[0]) : 99;
}

// args: text for standard output, text for standard error.
VQS_CHILD_MODE(child_write_streams) {
    if (args.size() != 2) return 99;
    std::cout << args[0] << std::flush;
    std::cerr << args[1] << std::flush;
    return 0;
}

// Prints the current directory.
VQS_CHILD_MODE(child_print_cwd) {
    std::cout << path_to_utf8(std::filesystem::current_path()) << std::flush;
    return 0;
}

// args: variable name. Prints its value, or "<unset>".
VQS_CHILD_MODE(child_print_env) {
    if (args.size() != 1) return 99;
    std::cout << get_env(args[0]).value_or("<unset>") << std::flush;
    return 0;
}

// args: marker file. Registers the console stop flag, creates the marker,
// then waits (bounded) for the flag: exit 0 when it was set, 4 otherwise.
VQS_CHILD_MODE(child_wait_for_stop) {
    if (args.size() != 1) return 99;
    // Static, so that the flag outlives this function: an interrupt may still arrive while the
    // process is exiting.
    static std::atomic<bool> stop{false};
    if (!register_console_stop(stop)) return 98;
    // The marker is written only after registration, so a parent that sees it knows an interrupt
    // will reach the flag.
    test::write_text(path_from_utf8(args[0]), "ready");
    return test::wait_until([] { return stop.load(); }, 60s) ? 0 : 4;
}

// Starts the same binary with spawn_and_wait (the handoff's way, inheriting
// this process's standard streams) and passes its exit code on.
VQS_CHILD_MODE(child_spawn_exit_with) {
    if (args.size() != 1) return 99;
    const auto status = spawn_and_wait(test::self_executable(),
                                       {"--vqs-child", "child_exit_with", args[0]}, environment());
    return status ? status.value() : 98;
}

// Stays alive long enough for a test to end it, yet exits by itself after a minute should that
// test go wrong.
VQS_CHILD_MODE(child_linger) {
    std::this_thread::sleep_for(60s);
    return 0;
}

bool is_posix() {
    return os_family() == OsFamily::posix;
}

class ChildTest : public ::testing::Test {
protected:
    // Puts the child-mode switch in front: {"child_exit_with", "3"} runs this binary as
    // "--vqs-child child_exit_with 3", which main hands to the registered function instead of
    // GoogleTest.
    Result<ChildProcess> start(const std::vector<std::string>& args,
                               const ChildOptions& options = {}) {
        std::vector<std::string> full = {"--vqs-child"};
        full.insert(full.end(), args.begin(), args.end());
        return ChildProcess::start(test::self_executable(), full, options);
    }
    std::filesystem::path file(const char* name) const { return dir_.path() / name; }
    // A fixture member outlives the locals of the test body, so each ChildProcess there is
    // destroyed before the directory holding its output files is removed.
    test::TempDir dir_;
};

TEST_F(ChildTest, ExitCodePassesBack) {
    // All values stay below 256, since a POSIX exit status carries only eight bits.
    for (const int code : {0, 1, 3, 42, 200}) {
        auto child = start({"child_exit_with", std::to_string(code)});
        ASSERT_OK(child);
        EXPECT_NE(child->pid(), 0u);
        EXPECT_EQ(child->wait_for(30s), code);
        // Once reaped, the code stays available.
        EXPECT_EQ(child->wait_for(0ms), code);
    }
}

TEST_F(ChildTest, OutputGoesToTheNamedFiles) {
    ChildOptions options;
    options.stdout_file = file("out.txt");
    options.stderr_file = file("err.txt");
    // The old text is longer than the new, so without truncation its tail would remain and the
    // comparison below would fail.
    test::write_text(file("out.txt"), "stale content that must be truncated");
    auto child = start({"child_write_streams", "to stdout", "to stderr"}, options);
    ASSERT_OK(child);
    ASSERT_EQ(child->wait_for(30s), 0);
    EXPECT_EQ(test::read_text(file("out.txt")), "to stdout");
    EXPECT_EQ(test::read_text(file("err.txt")), "to stderr");
}

// A host that merges standard output and error gives its child one stream
// for both; that child can still start children of its own.
TEST_F(ChildTest, MergedOutputFileGetsBothStreamsAndGrandchildrenStart) {
    ChildOptions options;
    options.stdout_file = file("both.txt");
    options.stderr_file = file("both.txt");
    // Both streams must share one file position. With two separate positions, "err" would
    // overwrite the start of "out," and leave "err,". The child flushes each stream in turn, which
    // fixes the expected order.
    auto child = start({"child_write_streams", "out,", "err"}, options);
    ASSERT_OK(child);
    ASSERT_EQ(child->wait_for(30s), 0);
    EXPECT_EQ(test::read_text(file("both.txt")), "out,err");

    // The 7 travels through two processes: the grandchild exits with it, and the child returns
    // what spawn_and_wait gave. A failed spawn would show as 98.
    auto parent = start({"child_spawn_exit_with", "7"}, options);
    ASSERT_OK(parent);
    EXPECT_EQ(parent->wait_for(30s), 7);
}

TEST_F(ChildTest, WorkingDirectoryIsApplied) {
    const auto work = dir_.path() / "work dir";
    std::filesystem::create_directories(work);
    ChildOptions options;
    options.stdout_file = file("cwd.txt");
    options.working_directory = work;
    auto child = start({"child_print_cwd"}, options);
    ASSERT_OK(child);
    ASSERT_EQ(child->wait_for(30s), 0);
    // Compares the directories themselves, not their spelling: the child may report a path with
    // symbolic links resolved, which differs as text from the one given.
    EXPECT_TRUE(
        std::filesystem::equivalent(path_from_utf8(test::read_text(file("cwd.txt"))), work));
}

TEST_F(ChildTest, ExplicitEnvironmentReplacesOurs) {
    // The variable is set in this process but erased from the copied list. The child printing
    // "<unset>" therefore proves that the list replaces our environment instead of being added to
    // it.
    test::ScopedEnv ours("VQS_CHILD_TEST_OURS", "parent only");
    auto env = environment();
    std::erase_if(env, [](const auto& entry) { return entry.first == "VQS_CHILD_TEST_OURS"; });
    env.emplace_back("VQS_CHILD_TEST_GIVEN", "given \xC3\xA9");

    ChildOptions options;
    options.environment = env;
    options.stdout_file = file("given.txt");
    auto given = start({"child_print_env", "VQS_CHILD_TEST_GIVEN"}, options);
    ASSERT_OK(given);
    ASSERT_EQ(given->wait_for(30s), 0);
    EXPECT_EQ(test::read_text(file("given.txt")), "given \xC3\xA9");

    // Only the output file changes; the second child gets the same explicit environment as the
    // first.
    options.stdout_file = file("ours.txt");
    auto ours_child = start({"child_print_env", "VQS_CHILD_TEST_OURS"}, options);
    ASSERT_OK(ours_child);
    ASSERT_EQ(ours_child->wait_for(30s), 0);
    EXPECT_EQ(test::read_text(file("ours.txt")), "<unset>");
}

TEST_F(ChildTest, WithoutEnvironmentTheChildInheritsOurs) {
    // Must be set before the child starts, because a process receives its environment at creation.
    test::ScopedEnv ours("VQS_CHILD_TEST_INHERITED", "inherited");
    ChildOptions options;
    options.stdout_file = file("inherited.txt");
    auto child = start({"child_print_env", "VQS_CHILD_TEST_INHERITED"}, options);
    ASSERT_OK(child);
    ASSERT_EQ(child->wait_for(30s), 0);
    EXPECT_EQ(test::read_text(file("inherited.txt")), "inherited");
}

TEST_F(ChildTest, WaitForGivesNoneWhileRunningAndTerminateEndsIt) {
    auto child = start({"child_linger"});
    ASSERT_OK(child);
    // The child sleeps for 60 seconds, so an empty result after 20 ms means "still running", not a
    // missed exit.
    EXPECT_FALSE(child->wait_for(20ms).has_value());
    const auto pid = child->pid();
    child->terminate();
    // A zero wait is enough only if terminate() returns after the child has ended and its exit
    // code is known, so this also pins down that terminate() waits.
    const auto code = child->wait_for(0ms);
    ASSERT_TRUE(code.has_value());
    if (is_posix()) {
        // The shell convention for death by a signal, 128 plus its number: 137 here.
        EXPECT_EQ(*code, 128 + 9);  // SIGKILL
    }
    EXPECT_FALSE(process_alive(pid));
}

TEST_F(ChildTest, InterruptReachesTheChildsConsoleStopFlag) {
    auto child = start({"child_wait_for_stop", path_to_utf8(file("ready"))});
    ASSERT_OK(child);
    // Without this wait the interrupt could arrive before the child has registered its flag, and
    // the default action would end it.
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(file("ready")); }, 30s));
    const auto sent = child->interrupt();
    // Only a platform other than POSIX that reports this kind of error is skipped; on POSIX the
    // same error fails the assertion below.
    if (!sent.ok() && sent.error().kind == ErrorKind::other && !is_posix()) {
        GTEST_SKIP() << "this platform cannot interrupt another process: " << sent.error().message;
    }
    ASSERT_OK(sent);
    // Exit code 0 means the child saw its flag set. The child would give up with 4 only after 60
    // seconds, so a lost interrupt shows here as an empty result after 30.
    EXPECT_EQ(test::wait_after_interrupt(*child, 30s), 0);
}

TEST_F(ChildTest, InterruptAfterTheChildEndedFails) {
    auto child = start({"child_exit_with", "0"});
    ASSERT_OK(child);
    ASSERT_EQ(child->wait_for(30s), 0);
    // Once a child has been reaped, the system may give its process id to another program, so an
    // interrupt must be refused rather than sent to that id.
    EXPECT_FALSE(child->interrupt().ok());
}

TEST_F(ChildTest, DestructorEndsARunningChild) {
    // Kept outside the inner block, because the id is needed after the ChildProcess has gone.
    std::uint32_t pid = 0;
    {
        auto child = start({"child_linger"});
        ASSERT_OK(child);
        pid = child->pid();
        // Shows that the child was running just before the block ends; otherwise one that had died
        // by itself would pass the final check too.
        ASSERT_TRUE(process_alive(pid));
    }
    EXPECT_FALSE(process_alive(pid));
}

TEST_F(ChildTest, MovedChildKeepsTheProcess) {
    auto started = start({"child_exit_with", "5"});
    ASSERT_OK(started);
    // `started` still holds a ChildProcess after the move, but an emptied one with pid 0. Its
    // destructor must leave alone the process that `moved` now owns.
    ChildProcess moved = std::move(started.value());
    EXPECT_EQ(started->pid(), 0u);
    EXPECT_EQ(moved.wait_for(30s), 5);
}

// The failure has to come from start() itself, not as the exit code of a child that began and then
// could not run the program.
TEST_F(ChildTest, MissingExecutableFailsToStart) {
    const auto child = ChildProcess::start(dir_.path() / "no-such-program", {});
    EXPECT_FALSE(child.ok());
}

}  // namespace
}  // namespace vqs::platform
