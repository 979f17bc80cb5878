// The handoff end to end: a running `wyx poll <id> listen --live` finds a
// different installed copy of itself through the plugin index, hands its id
// over to it as a real child process and ends with that child's status.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vqs/send.hpp>
#include <vqs/version.hpp>
#include "common/registry/plugin_index.hpp"
#include "common/registry/registry.hpp"
#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/text.hpp"
#include "wyx/poll/render.hpp"

namespace vqs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Environment = std::vector<std::pair<std::string, std::string>>;

// Generous: each step needs a listener start-up and one or two iterations.
constexpr auto k_step_bound = 20s;

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

class HandoffE2eTest : public ::testing::Test {
protected:
    ~HandoffE2eTest() override {
        // Whatever happened, no listener of this id may outlive the test: a
        // handoff child is not ours to terminate, but it stops on `.stop`
        // and on a missing `ready`.
        std::error_code ignored;
        fs::remove(ready_path(id_), ignored);
        if (fs::exists(perch_dir(id_), ignored)) test::write_text(stop_path(id_), "");
        if (parent_) (void)parent_->wait_for(5s);
        test::wait_until(
            [&] {
                const auto pid = lookup_pid(id_, wyxery_dir());
                return !pid || !platform::process_alive(*pid);
            },
            5s);
    }

    // A copy of the wyx program as the installed listener of `folder`.
    fs::path install_copy(std::string_view folder) {
        const auto dir = home_.root() / path_from_utf8(folder);
        fs::create_directories(dir);
        const auto exe = dir / listener_executable_name();
        fs::copy_file(fs::path(VQS_WYX_EXE), exe, fs::copy_options::overwrite_existing);
        return exe;
    }

    // Points the host's plugin index at the folder holding `exe`. Replaced by
    // rename, so a listener never reads half an index.
    void point_index_at(const fs::path& exe) {
        const auto dir = home_.root() / ".claude" / "plugins";
        fs::create_directories(dir);
        const std::string text = R"({"version": 2, "plugins": {"vqs@tarnix": [{"installPath": )" +
                                 json_string(path_to_utf8(exe.parent_path())) + "}]}}";
        test::write_text(dir / "installed_plugins.json.tmp", text);
        fs::rename(dir / "installed_plugins.json.tmp", dir / "installed_plugins.json");
    }

    // This process's environment (which holds the test home) without any
    // handoff marks inherited from outside, plus `extra`.
    static Environment listener_environment(const Environment& extra = {}) {
        Environment env;
        for (auto& entry : platform::environment()) {
            if (entry.first == "WYX_UNDER_WRAPPER" || entry.first == "WYX_HANDOFF_CHILD" ||
                entry.first == "VQS_TRAMPOLINE_GUARD" || entry.first == "WYX_SESSION_ID") {
                continue;
            }
            env.push_back(std::move(entry));
        }
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    void start_parent(const Environment& extra = {}) {
        platform::ChildOptions options;
        options.stdout_file = home_.root() / "stdout.txt";
        options.stderr_file = home_.root() / "stderr.txt";
        options.environment = listener_environment(extra);
        auto started = platform::ChildProcess::start(fs::path(VQS_WYX_EXE),
                                                     {"poll", id_, "listen", "--live"}, options);
        ASSERT_OK(started);
        parent_.emplace(std::move(started.value()));
    }

    std::string out() const { return test::read_text(home_.root() / "stdout.txt"); }
    std::string err() const { return test::read_text(home_.root() / "stderr.txt"); }

    std::string ready_line() const {
        return format_status_line(Glyph::check, "READY:" + id_ + " (" + k_version_text + ")");
    }

    bool stderr_has(std::string_view text) const { return err().find(text) != std::string::npos; }

    // The pid registered for the id once it is none of `others`: a listener
    // started after those has opened its endpoint.
    std::optional<std::uint32_t> wait_for_new_registration(
        const std::vector<std::uint32_t>& others) {
        std::optional<std::uint32_t> found;
        test::wait_until(
            [&] {
                const auto pid = lookup_pid(id_, wyxery_dir());
                if (!pid) return false;
                for (const auto other : others) {
                    if (*pid == other) return false;
                }
                found = pid;
                return true;
            },
            k_step_bound);
        return found;
    }

    // Sends one message to the id and waits for its EVENT line on stdout.
    void expect_served(std::string_view body) {
        EXPECT_OK(send_to_agent(id_, "e2e-sender", body));
        const std::string event = format_message_event(id_, "e2e-sender", body);
        EXPECT_TRUE(
            test::wait_until([&] { return out().find(event) != std::string::npos; }, k_step_bound))
            << "stdout:\n"
            << out() << "\nstderr:\n"
            << err();
    }

    void stop_and_expect_exit(int status) {
        test::write_text(stop_path(id_), "");
        EXPECT_EQ(parent_->wait_for(k_step_bound), status) << err();
    }

    test::TestHome home_;
    test::ScopedEnv wrapper_{"WYX_UNDER_WRAPPER", std::nullopt};
    test::ScopedEnv child_{"WYX_HANDOFF_CHILD", std::nullopt};
    const std::string id_ = "e2e-handoff";
    std::optional<platform::ChildProcess> parent_;
};

TEST_F(HandoffE2eTest, HandsOverToTheInstalledCopyAndEndsWithItsStatus) {
    const auto installed = install_copy("plugin-v2");
    point_index_at(installed);
    ASSERT_NO_FATAL_FAILURE(start_parent());

    const auto handoff =
        format_status_line(Glyph::check, "HANDOFF:" + id_ + " target=" + path_to_utf8(installed));
    ASSERT_TRUE(test::wait_until([&] { return stderr_has(handoff); }, k_step_bound)) << err();
    // The child passes the duplicate check as a handoff child and prepares
    // the perch again (the parent deleted `ready`).
    ASSERT_TRUE(test::wait_until([&] { return count_of(err(), ready_line()) == 2; }, k_step_bound))
        << err();
    ASSERT_TRUE(wait_for_new_registration({parent_->pid()}).has_value()) << err();
    EXPECT_FALSE(stderr_has("DUPLICATE:")) << err();

    expect_served("served by the installed copy");
    EXPECT_FALSE(parent_->wait_for(0ms).has_value()) << "the parent waits for its child";
    stop_and_expect_exit(0);
    EXPECT_EQ(count_of(err(), "HANDOFF:"), 1u) << err();
}

TEST_F(HandoffE2eTest, ChildThatBubblesIsReplacedByTheNewerInstall) {
    const auto first = install_copy("plugin-v2");
    const auto second = install_copy("plugin-v3");
    point_index_at(first);
    ASSERT_NO_FATAL_FAILURE(start_parent());
    const auto first_child = wait_for_new_registration({parent_->pid()});
    ASSERT_TRUE(first_child.has_value()) << err();

    // The running child now sees a different installed file: it bubbles, and
    // the parent starts the newer one in its place.
    point_index_at(second);
    ASSERT_TRUE(
        test::wait_until([&] { return stderr_has("HANDOFF_BUBBLE:" + id_ + "\n"); }, k_step_bound))
        << err();
    const auto respawn = format_status_line(
        Glyph::check, "HANDOFF_RESPAWN:" + id_ + " next=" + path_to_utf8(second));
    ASSERT_TRUE(test::wait_until([&] { return stderr_has(respawn); }, k_step_bound)) << err();
    ASSERT_TRUE(wait_for_new_registration({parent_->pid(), *first_child}).has_value()) << err();
    EXPECT_TRUE(stderr_has(
        format_status_line(Glyph::check, "HANDOFF:" + id_ + " target=" + path_to_utf8(second))))
        << err();

    expect_served("served by the newer copy");
    stop_and_expect_exit(0);
}

TEST_F(HandoffE2eTest, BubbleWithNothingElseInstalledEndsWith42) {
    const auto first = install_copy("plugin-v2");
    point_index_at(first);
    ASSERT_NO_FATAL_FAILURE(start_parent());
    ASSERT_TRUE(wait_for_new_registration({parent_->pid()}).has_value()) << err();

    // The index now names the parent's own program: the child sees another
    // file and bubbles, while for the parent nothing newer is installed.
    point_index_at(fs::path(VQS_WYX_EXE));
    EXPECT_EQ(parent_->wait_for(k_step_bound), 42) << err();
    EXPECT_TRUE(stderr_has("HANDOFF_BUBBLE:" + id_ + "\n")) << err();
    EXPECT_TRUE(stderr_has(format_warning_line("HANDOFF_RESPAWN_RACE:" + id_ +
                                               " handoff_available=None after bubble")))
        << err();
}

TEST_F(HandoffE2eTest, UnderWrapperDefersWithTwoAndKeepsReady) {
    point_index_at(install_copy("plugin-v2"));
    ASSERT_NO_FATAL_FAILURE(start_parent({{"WYX_UNDER_WRAPPER", ""}}));
    EXPECT_EQ(parent_->wait_for(k_step_bound), 2) << err();
    EXPECT_TRUE(stderr_has("HANDOFF_DEFER:" + id_ + "\n")) << err();
    EXPECT_FALSE(stderr_has("HANDOFF:")) << err();
    // Nothing cleaned up: the wrapper's restart finds the perch as it was.
    EXPECT_TRUE(fs::exists(ready_path(id_)));
    EXPECT_EQ(lookup_pid(id_, wyxery_dir()), parent_->pid());
}

TEST_F(HandoffE2eTest, HandoffChildBubblesWith42) {
    point_index_at(install_copy("plugin-v2"));
    ASSERT_NO_FATAL_FAILURE(start_parent({{"WYX_HANDOFF_CHILD", "1"}}));
    EXPECT_EQ(parent_->wait_for(k_step_bound), 42) << err();
    EXPECT_TRUE(stderr_has("HANDOFF_BUBBLE:" + id_ + "\n")) << err();
    EXPECT_FALSE(stderr_has("HANDOFF:")) << err();
    EXPECT_FALSE(fs::exists(ready_path(id_)));
    EXPECT_FALSE(lookup_pid(id_, wyxery_dir()).has_value());
}

}  // namespace
}  // namespace vqs
