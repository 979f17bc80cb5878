// Process identity, liveness, the process table, captured runs and the
// running executable, using this test binary as the child program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/text.hpp"

namespace vqs::platform {
namespace {

using namespace std::chrono_literals;

// args: text to print on standard output, exit code.
VQS_CHILD_MODE(process_print) {
    if (args.size() != 2) return 99;
    std::cout << args[0] << "\n" << std::flush;
    return std::stoi(args[1]);
}

// args: number of bytes to print (more than a pipe holds).
VQS_CHILD_MODE(process_print_bulk) {
    if (args.size() != 1) return 99;
    const std::string chunk(1000, 'x');
    for (int left = std::stoi(args[0]); left > 0; left -= 1000) {
        std::cout << chunk.substr(0, static_cast<std::size_t>(std::min(left, 1000)));
    }
    std::cout << std::flush;
    return 0;
}

// Stays alive until the parent ends it (bounded, so a lost child goes away).
VQS_CHILD_MODE(process_linger) {
    std::this_thread::sleep_for(60s);
    return 0;
}

std::string self_path_text() {
    return path_to_utf8(test::self_executable());
}

ChildProcess start_self(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"--vqs-child"};
    full.insert(full.end(), args.begin(), args.end());
    auto child = ChildProcess::start(test::self_executable(), full);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
    return child.ok() ? std::move(child.value()) : ChildProcess();
}

TEST(ProcessTest, CurrentProcessIsAlive) {
    EXPECT_NE(current_pid(), 0u);
    EXPECT_TRUE(process_alive(current_pid()));
}

TEST(ProcessTest, PidZeroAndImpossiblePidsAreNotAlive) {
    EXPECT_FALSE(process_alive(0));
    EXPECT_FALSE(process_alive(0xFFFFFFFFu));
    EXPECT_FALSE(process_alive(0x80000000u));
}

// "Max open files  <soft>  <hard>  files" of /proc/self/limits ("unlimited"
// as the largest value); none where the file is not there.
std::optional<std::pair<std::uint64_t, std::uint64_t>> open_file_limits() {
    std::ifstream limits("/proc/self/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft;
        std::string hard;
        fields >> soft >> hard;
        const auto value = [](const std::string& text) {
            return text == "unlimited" ? std::numeric_limits<std::uint64_t>::max()
                                       : std::stoull(text);
        };
        return std::pair{value(soft), value(hard)};
    }
    return std::nullopt;
}

TEST(ProcessTest, OpenFileLimitIsRaisedToTheHardLimit) {
    const auto raised = platform::raise_open_file_limit();
    if (platform::os_family() == platform::OsFamily::windows) {
        EXPECT_FALSE(raised.has_value());
        return;
    }
    ASSERT_TRUE(raised.has_value());
    const auto limits = open_file_limits();
    if (!limits) GTEST_SKIP() << "no /proc/self/limits";
    EXPECT_EQ(*raised, limits->first);
    // Only a hard limit beyond what the system lets a process open stays out
    // of reach.
    if (limits->second != std::numeric_limits<std::uint64_t>::max()) {
        EXPECT_EQ(limits->first, limits->second);
    }
    EXPECT_EQ(platform::raise_open_file_limit(), raised);
}

TEST(ProcessTest, FinishedChildIsNotAlive) {
    auto child = start_self({"process_print", "bye", "0"});
    const auto pid = child.pid();
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(child.wait_for(30s), 0);
    EXPECT_FALSE(process_alive(pid));
}

TEST(ProcessTest, RunningChildIsAlive) {
    auto child = start_self({"process_linger"});
    ASSERT_NE(child.pid(), 0u);
    EXPECT_TRUE(process_alive(child.pid()));
    child.terminate();
    EXPECT_FALSE(process_alive(child.pid()));
}

TEST(ProcessTest, SnapshotListsSelfAndAChildWithItsParent) {
    auto child = start_self({"process_linger"});
    ASSERT_NE(child.pid(), 0u);

    const auto table = process_snapshot();
    ASSERT_TRUE(table.has_value());
    const auto find = [&](std::uint32_t pid) {
        return std::find_if(table->begin(), table->end(),
                            [pid](const ProcessEntry& e) { return e.pid == pid; });
    };
    // The binary's name is longer than the 15 characters Linux keeps in
    // /proc/<pid>/stat, so this also checks that the full name is found.
    const std::string exe_name = path_to_utf8(test::self_executable().filename());

    const auto self = find(current_pid());
    ASSERT_NE(self, table->end());
    EXPECT_EQ(self->exe_name, exe_name);

    const auto entry = find(child.pid());
    ASSERT_NE(entry, table->end());
    EXPECT_EQ(entry->parent_pid, current_pid());
    EXPECT_EQ(entry->exe_name, exe_name);
}

// Entries of processes that vanish mid-walk: an entry that opens but cannot
// be read (here a directory), an empty or cut-off one, a missing one. Each
// is skipped; the walk itself never fails.
TEST(ProcessTest, SnapshotSkipsEntriesThatVanishOrCannotBeRead) {
    test::TempDir dir;
    const auto table = dir.path() / "proc";
    std::filesystem::create_directories(table / "12" / "stat");
    std::filesystem::create_directories(table / "14");
    std::filesystem::create_directories(table / "self");
    for (const char* pid : {"13", "15", "16", "17"})
        std::filesystem::create_directories(table / pid);
    test::write_text(table / "13" / "stat", "");
    test::write_text(table / "15" / "stat", "15 (a) b) S 7 15 15 0 -1");
    test::write_text(table / "16" / "stat", "16 (cut");
    test::write_text(table / "17" / "stat", "17 (no parent) S");

    std::optional<std::vector<ProcessEntry>> entries;
    ASSERT_NO_THROW(entries = process_snapshot_from(table));
    if (!entries) GTEST_SKIP() << "this platform has no /proc-like process table";
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].pid, 15u);
    EXPECT_EQ((*entries)[0].parent_pid, 7u);
    EXPECT_EQ((*entries)[0].exe_name, "a) b");
}

// The real table while processes come and go: every walk succeeds.
TEST(ProcessTest, SnapshotSucceedsWhileProcessesComeAndGo) {
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    // The churn only has to happen: a start that fails (Wine now and then
    // cannot create a process on a loaded machine, "Internal error" 1359)
    // is not what this test looks at.
    std::thread churn([&] {
        while (!done.load()) {
            std::vector<ChildProcess> batch;
            for (int i = 0; i < 8; ++i) {
                auto child = ChildProcess::start(test::self_executable(),
                                                 {"--vqs-child", "process_print", "x", "0"});
                if (!child) continue;
                batch.push_back(std::move(child.value()));
                ++started;
            }
            for (auto& child : batch) (void)child.wait_for(30s);
        }
    });
    int taken = 0;
    for (int round = 0; round < 200; ++round) {
        std::optional<std::vector<ProcessEntry>> table;
        EXPECT_NO_THROW(table = process_snapshot());
        if (table) ++taken;
    }
    done.store(true);
    churn.join();
    EXPECT_EQ(taken, 200);
    EXPECT_GT(started.load(), 0);
}

TEST(ProcessTest, RunCapturedReturnsOutputAndExitCode) {
    const auto run =
        run_captured(self_path_text(), {"--vqs-child", "process_print", "captured text", "7"});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 7);
    // Text mode on Windows may turn the line feed into CRLF.
    EXPECT_EQ(std::string(trim_unicode_space(run->output)), "captured text");
}

TEST(ProcessTest, RunCapturedReadsOutputLargerThanAPipeBuffer) {
    const auto run =
        run_captured(self_path_text(), {"--vqs-child", "process_print_bulk", "300000"});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->output.size(), 300000u);
}

TEST(ProcessTest, RunCapturedOfAMissingProgramIsNone) {
    EXPECT_FALSE(run_captured("vqs-no-such-program-4b1d", {"x"}).has_value());
}

// A program named without a folder is looked for in PATH's directories only:
// never in the current directory, where an untrusted checkout may hold a
// "git" of its own.
TEST(ProcessTest, RunCapturedLooksOnlyInPathsDirectories) {
    test::TempDir dir;
    const auto checkout = dir.path() / "checkout";
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(checkout);
    std::filesystem::create_directories(bin);
    const std::string file = std::string("git") + executable_suffix();
    std::filesystem::copy_file(test::self_executable(), checkout / file);
    const std::vector<std::string> args = {"--vqs-child", "process_print", "fake git ran", "0"};

    test::ScopedCurrentPath cwd(checkout);
    test::ScopedEnv path("PATH", path_to_utf8(bin));
    const auto from_checkout = run_captured("git", args);
    EXPECT_FALSE(from_checkout.has_value()) << "ran: " << from_checkout->output;

    // The same program in a directory of PATH runs.
    std::filesystem::copy_file(test::self_executable(), bin / file);
    const auto from_path = run_captured("git", args);
    ASSERT_TRUE(from_path.has_value());
    EXPECT_EQ(std::string(trim_unicode_space(from_path->output)), "fake git ran");
}

TEST(ProcessTest, ExecutablePathNamesThisTestBinary) {
    const auto path = executable_path();
    ASSERT_OK(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_TRUE(std::filesystem::is_regular_file(*path));
    EXPECT_EQ(path_to_utf8(path->stem()), "vqs_platform_tests");
    EXPECT_EQ(path_to_utf8(path->extension()), executable_suffix());
}

}  // namespace
}  // namespace vqs::platform
