// Shared test fixtures: temporary directories, homes, environment, waits.
#include "harness/test_home.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/bridge/store.hpp"
#include "common/registry/registry.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/text.hpp"

namespace vqs::test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool k_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// GCC announces ThreadSanitizer with a macro, Clang through `__has_feature`. The test is nested
// because a preprocessor without `__has_feature` could not parse the call on one line with
// `defined`.
constexpr bool k_thread_sanitizer = true;
#else
constexpr bool k_thread_sanitizer = false;
#endif
#else
constexpr bool k_thread_sanitizer = false;
#endif

std::map<std::string, ChildMode>& child_modes() {
    // Built on first use: modes are registered during static initialisation, where the order
    // between source files is unspecified, so a plain global map might not exist yet.
    static std::map<std::string, ChildMode> modes;
    return modes;
}

bool current_test_failed() {
    // The info is null while no test is running; that counts as not failed, so a TempDir destroyed
    // then is removed.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr && info->result() != nullptr && info->result()->Failed();
}

}  // namespace

TempDir::TempDir() : path_(unique_temp_path("vqs-test")) {
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // Asked at destruction, so only failures recorded before this object goes out of scope keep
    // the directory.
    if (current_test_failed()) {
        std::cerr << "Test data has been left in " << path_to_utf8(path_) << "\n";
        return;
    }
    // This thread's registry lookups and outbox commits may hold a file in
    // it open.
    close_kept_registry_connection();
    close_kept_outbox_connection();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Reads `name_`, not the moved-from `name`. This relies on `name_` being declared before
// `previous_`.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(platform::get_env(name_)) {
    if (value) {
        (void)platform::set_env(name_, *value);
    } else {
        (void)platform::unset_env(name_);
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        (void)platform::set_env(name_, *previous_);
    } else {
        (void)platform::unset_env(name_);
    }
}

// `env_` is declared after `dir_` and so destroyed first: the variables are restored before the
// directory they point to is removed. Each ScopedEnv sits behind a pointer because it can be
// neither copied nor moved.
TestHome::TestHome() {
    for (EnvSetting& setting : private_home_environment(dir_.path())) {
        env_.push_back(
            std::make_unique<ScopedEnv>(std::move(setting.name), std::move(setting.value)));
    }
}

ScopedCurrentPath::ScopedCurrentPath(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
    // Throws when `dir` cannot be entered; the destructor then does not run, and the current
    // directory is unchanged.
    std::filesystem::current_path(dir);
}

ScopedCurrentPath::~ScopedCurrentPath() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // An empty file sets the fail bit on `out`, which does no harm: `str()` still gives "".
    out << in.rdbuf();
    return out.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        // Tested before the deadline, so a zero `bound` still checks once, and a condition that
        // comes true during the last sleep still counts.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool wait_after_interrupt(platform::ChildProcess& child, const std::function<bool()>& condition,
                          std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The caller has already sent the first interrupt, so the first repeat is due a second from
    // now.
    auto resend = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (true) {
        if (condition()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (k_thread_sanitizer && now >= resend) {
            (void)child.interrupt();
            resend = now + std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<int> wait_after_interrupt(platform::ChildProcess& child,
                                        std::chrono::milliseconds bound) {
    std::optional<int> code;
    (void)wait_after_interrupt(
        child,
        [&] {
            // A zero wait makes this a poll. The code is kept here because the condition can only
            // return a bool; it stays empty when `bound` passes first.
            code = child.wait_for(std::chrono::milliseconds(0));
            return code.has_value();
        },
        bound);
    return code;
}

std::filesystem::path self_executable() {
    auto exe = platform::executable_path();
    return exe ? exe.value() : std::filesystem::path();
}

bool register_child_mode(const std::string& name, ChildMode mode) {
    // A second registration under the same name replaces the first. The constant result lets a
    // static variable's initialiser make the call.
    child_modes()[name] = std::move(mode);
    return true;
}

namespace {

// The child of as_other_user: becomes the other user, then does one action.
int act_as_other_user(const std::vector<std::string>& args) {
    // Exit codes: 98 for no action or a failed user switch, 99 for an unknown action or wrong
    // argument count, 97 for an action that failed. The switch comes first, so nothing is done as
    // the original user.
    if (args.empty() || !platform::become_user(k_other_uid, k_other_uid)) return 98;
    const std::string& op = args[0];
    std::error_code ec;
    if (op == "mkdir" && args.size() == 2) {
        std::filesystem::create_directory(path_from_utf8(args[1]), ec);
    } else if (op == "symlink" && args.size() == 3) {
        std::filesystem::create_symlink(path_from_utf8(args[1]), path_from_utf8(args[2]), ec);
    } else if (op == "write" && args.size() == 3) {
        std::ofstream out(path_from_utf8(args[1]), std::ios::binary | std::ios::trunc);
        out << args[2];
        // Closing flushes the buffer, so a write error that appears only then still shows in the
        // stream state tested next.
        out.close();
        return out ? 0 : 97;
    } else if (op == "rename" && (args.size() == 3 || args.size() == 5)) {
        // Two pairs: one right after the other, as a swap.
        for (std::size_t i = 1; i + 1 < args.size() && !ec; i += 2) {
            // With five arguments, i = 1 renames args[1] to args[2] and i = 3 renames args[3] to
            // args[4]. An error ends the loop, and a first rename already done stays.
            std::filesystem::rename(path_from_utf8(args[i]), path_from_utf8(args[i + 1]), ec);
        }
    } else {
        return 99;
    }
    return ec ? 97 : 0;
}

// Registered with the binary's start, so that the child finds it.
const bool k_as_other_user_registered = register_child_mode("as_other_user", act_as_other_user);

}  // namespace

// {"mkdir", d} runs the binary with `--vqs-child as_other_user mkdir d`, and the child mode
// receives {"mkdir", d}. A child that does not start, takes over 20 seconds or exits with another
// code all give false.
bool as_other_user(const std::vector<std::string>& action) {
    std::vector<std::string> args = {"--vqs-child", "as_other_user"};
    args.insert(args.end(), action.begin(), action.end());
    auto child = platform::ChildProcess::start(self_executable(), args);
    return child && child->wait_for(std::chrono::seconds(20)) == 0;
}

int run_child_mode_if_requested(int argc, char** argv, bool& handled) {
    handled = false;
    // The returned 0 means nothing while `handled` is false; the caller must look at `handled`
    // first.
    if (argc < 3 || std::string_view(argv[1]) != "--vqs-child") return 0;
    handled = true;
    const auto it = child_modes().find(argv[2]);
    if (it == child_modes().end()) {
        std::cerr << "unknown child mode " << argv[2] << "\n";
        return 125;
    }
    // With argc 3 the range is empty, so the mode gets no arguments.
    std::vector<std::string> args(argv + 3, argv + argc);
    return it->second(args);
}

}  // namespace vqs::test
