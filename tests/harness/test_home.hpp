// Test fixtures shared by every test binary: private temporary directories
// and homes, scoped environment variables, bounded waits, and child modes
// (the test binary re-runs itself as a child process).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <vqs/result.hpp>
#include "harness/private_home.hpp"
#include "platform/child.hpp"

namespace vqs::test {

// A fresh directory below the system temporary directory. Removed when the
// test passed; kept, with its path printed, when it failed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with none, removes) an environment variable; restores the
// previous state on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A private home for one test: a TempDir with private_home_environment
// (VQS_HOME = <dir>/vqs; HOME and USERPROFILE = <dir>; VQS_TRACE removed),
// restored afterwards.
class TestHome {
public:
    TestHome();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_.path() / "vqs"; }

private:
    TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Switches the process's current directory for one scope, restoring it after.
class ScopedCurrentPath {
public:
    explicit ScopedCurrentPath(const std::filesystem::path& dir);
    ~ScopedCurrentPath();
    ScopedCurrentPath(const ScopedCurrentPath&) = delete;
    ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

private:
    std::filesystem::path previous_;
};

std::string read_text(const std::filesystem::path& path);  // "" when unreadable
void write_text(const std::filesystem::path& path, std::string_view text);

// Polls `condition` every few milliseconds until it holds or `bound` passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::seconds(10));

// Waits up to `bound` for `condition` after a child was sent the console
// interrupt. Under ThreadSanitizer the interrupt is sent again each second:
// its runtime defers a handler to the thread's next intercepted call and,
// now and then, never runs it (GCC 12's runtime; one run in a few hundred,
// also in a bare program with no code of ours), so one signal there proves
// nothing about ours. Every other build sends one only.
bool wait_after_interrupt(platform::ChildProcess& child, const std::function<bool()>& condition,
                          std::chrono::milliseconds bound);
// The same until the child ends; gives its exit code.
std::optional<int> wait_after_interrupt(platform::ChildProcess& child,
                                        std::chrono::milliseconds bound);

// The running test binary, for child modes.
std::filesystem::path self_executable();

// The other user that tests of ownership act as ('nobody').
inline constexpr std::uint32_t k_other_uid = 65534;
// Does one file-system action as k_other_uid, in a child process of the
// test binary (POSIX, as superuser only): {"mkdir", dir}, {"symlink",
// target, link}, {"write", file, text} or {"rename", from, to} (with a
// second from and to, renamed right after the first). True when it
// succeeded.
bool as_other_user(const std::vector<std::string>& action);

// Child modes: a test registers a function under a name; the binary run as
// "<binary> --vqs-child <name> [args...]" runs it and exits with its result.
using ChildMode = std::function<int(const std::vector<std::string>& args)>;
bool register_child_mode(const std::string& name, ChildMode mode);
int run_child_mode_if_requested(int argc, char** argv, bool& handled);

}  // namespace vqs::test

// Registers a child mode at static-initialisation time:
//   VQS_CHILD_MODE(print_pid) { ...; return 0; }   (args available as `args`)
#define VQS_CHILD_MODE_CONCAT2(a, b) a##b
#define VQS_CHILD_MODE_CONCAT(a, b) VQS_CHILD_MODE_CONCAT2(a, b)
#define VQS_CHILD_MODE(name)                                                    \
    static int vqs_child_mode_##name(const std::vector<std::string>& args);     \
    static const bool VQS_CHILD_MODE_CONCAT(vqs_child_mode_registered_, name) = \
        ::vqs::test::register_child_mode(#name, &vqs_child_mode_##name);        \
    static int vqs_child_mode_##name([[maybe_unused]] const std::vector<std::string>& args)

#define EXPECT_OK(expr)                                                                         \
    do {                                                                                        \
        const auto& vqs_result_ = (expr);                                                       \
        EXPECT_TRUE(vqs_result_.ok())                                                           \
            << #expr                                                                            \
            << " failed: " << (vqs_result_.ok() ? std::string() : vqs_result_.error().message); \
    } while (0)

#define ASSERT_OK(expr)                                                                         \
    do {                                                                                        \
        const auto& vqs_result_ = (expr);                                                       \
        ASSERT_TRUE(vqs_result_.ok())                                                           \
            << #expr                                                                            \
            << " failed: " << (vqs_result_.ok() ? std::string() : vqs_result_.error().message); \
    } while (0)
