// spawn_and_wait: exit codes, the exact arguments and environment a child
// receives, descriptors it must not inherit, and start failures.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/text.hpp"

namespace vqs::platform {
namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

bool is_posix() {
    return os_family() == OsFamily::posix;
}

// args: exit code.
VQS_CHILD_MODE(spawn_exit_with) {
    return args.empty() ? 99 : std::stoi(args[0]);
}

// args: output file, then the arguments to record. Writes each argument in
// brackets on its own line, then every environment entry as name=value.
VQS_CHILD_MODE(spawn_record) {
    if (args.empty()) return 99;
    std::string text;
    for (std::size_t i = 1; i < args.size(); ++i) text += "[" + args[i] + "]\n";
    text += "--\n";
    for (const auto& [name, value] : environment()) text += name + "=" + value + "\n";
    test::write_text(path_from_utf8(args[0]), text);
    return 0;
}

// args: output file. Writes the target of every open descriptor, one a line.
VQS_CHILD_MODE(spawn_list_fds) {
    if (args.empty()) return 99;
    std::string text;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(it->path(), link_ec);
        text += it->path().filename().string() + " " + (link_ec ? "?" : target.string()) + "\n";
    }
    test::write_text(path_from_utf8(args[0]), text);
    return ec ? 98 : 0;
}

VQS_CHILD_MODE(spawn_abort) {
    std::abort();
}

std::vector<std::string> child_args(const std::string& mode, std::vector<std::string> rest = {}) {
    std::vector<std::string> args{"--vqs-child", mode};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

TEST(SpawnTest, ReturnsTheChildsExitCode) {
    for (const int code : {0, 3, 42}) {
        const auto status =
            spawn_and_wait(test::self_executable(),
                           child_args("spawn_exit_with", {std::to_string(code)}), environment());
        ASSERT_OK(status);
        EXPECT_EQ(status.value(), code);
    }
}

TEST(SpawnTest, ChildReceivesExactlyTheGivenArgumentsAndEnvironment) {
    test::TempDir dir;
    const auto out = dir.path() / "record.txt";
    // Set in this process but left out of the list: the child must not see it.
    test::ScopedEnv parent_only("VQS_SPAWN_PARENT_ONLY", "leaked");
    const std::vector<std::string> recorded{"plain",         "with space", "",
                                            "quote\"inside", "trailing\\", "\xC3\xBCnicode"};
    const Environment env{
        {"VQS_SPAWN_ONE", "1"}, {"VQS_SPAWN_TEXT", "a=b c"}, {"VQS_SPAWN_EMPTY", ""}};
    std::vector<std::string> rest{path_to_utf8(out)};
    rest.insert(rest.end(), recorded.begin(), recorded.end());

    const auto status =
        spawn_and_wait(test::self_executable(), child_args("spawn_record", rest), env);
    ASSERT_OK(status);
    ASSERT_EQ(status.value(), 0);

    const auto text = test::read_text(out);
    std::string expected_args;
    for (const auto& arg : recorded) expected_args += "[" + arg + "]\n";
    expected_args += "--\n";
    ASSERT_EQ(text.substr(0, expected_args.size()), expected_args);
    const auto env_text = text.substr(expected_args.size());
    if (is_posix()) {
        EXPECT_EQ(env_text, "VQS_SPAWN_ONE=1\nVQS_SPAWN_TEXT=a=b c\nVQS_SPAWN_EMPTY=\n");
    } else {
        // The Windows loader may add its own variables; ours must be there.
        for (const auto& [name, value] : env) {
            EXPECT_NE(env_text.find(name + "=" + value + "\n"), std::string::npos) << name;
        }
    }
    EXPECT_EQ(env_text.find("VQS_SPAWN_PARENT_ONLY"), std::string::npos);
}

TEST(SpawnTest, ChildInheritsOnlyTheStandardDescriptors) {
    if (!is_posix() || !std::filesystem::exists("/proc/self/fd")) {
        GTEST_SKIP() << "no /proc/self/fd to list a child's descriptors";
    }
    test::TempDir dir;
    const auto out = dir.path() / "fds.txt";
    // std::ofstream opens without close-on-exec, so this descriptor would be
    // inherited unless the spawn closes everything above standard error.
    const auto held = dir.path() / "held-open.txt";
    std::ofstream held_open(held);
    ASSERT_TRUE(held_open.is_open());

    const auto status = spawn_and_wait(
        test::self_executable(), child_args("spawn_list_fds", {path_to_utf8(out)}), environment());
    ASSERT_OK(status);
    ASSERT_EQ(status.value(), 0);

    // A leading line feed lets every entry be found as "\n<fd> ".
    const auto listing = test::read_text(out);
    const auto text = "\n" + listing;
    EXPECT_EQ(text.find(held.filename().string()), std::string::npos) << text;
    for (const char* fd : {"0 ", "1 ", "2 "}) {
        EXPECT_NE(text.find(std::string("\n") + fd), std::string::npos) << fd << " in\n" << text;
    }
    // Besides 0, 1 and 2 only the descriptor that lists the directory.
    std::size_t lines = 0;
    for (const char c : listing) lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 4u) << listing;
}

TEST(SpawnTest, SignalledChildGives128PlusSignal) {
    if (!is_posix()) GTEST_SKIP() << "abort's exit code is only a signal number on POSIX";
    const auto status =
        spawn_and_wait(test::self_executable(), child_args("spawn_abort"), environment());
    ASSERT_OK(status);
    EXPECT_EQ(status.value(), 128 + 6);  // SIGABRT
}

TEST(SpawnTest, MissingExecutableIsAnError) {
    test::TempDir dir;
    const auto missing = dir.path() / (std::string("no-such-program") + executable_suffix());
    const auto status = spawn_and_wait(missing, {"x"}, environment());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find(" failed (err="), std::string::npos)
        << status.error().message;
}

}  // namespace
}  // namespace vqs::platform
