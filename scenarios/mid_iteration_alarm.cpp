// The alarm-latency scenarios: an alarm whose time has come must reach a
// running listener within 5 seconds, whether it is planted while the listener
// is inside its poll loop with its agent busy, or was already overdue when the
// listener started. Each scenario runs a real listener on a thread of this
// process against a private home and watches the pulse file and the spool
// from outside.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "common/now.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"
#include "wyx/new_alarm/pulse_file.hpp"
#include "wyx/poll/poll.hpp"

namespace vqs {
namespace {

using namespace std::chrono_literals;

constexpr auto k_fire_bound = 5s;
constexpr auto k_fire_poll = 200ms;
// A listener whose `ready` marker is gone stops within about one 500 ms
// interval; this bound only keeps a broken listener from hanging the run.
constexpr auto k_listener_stop_bound = 10s;
constexpr std::string_view k_fired_prefix = "TIMED PULSE ";

// 0 when the clock reads before the Unix epoch.
std::string nanos_text() {
    const EpochNanos nanos = epoch_nanos();
    return to_decimal(nanos.before_epoch ? 0 : nanos.value);
}

void set_fixture_env(std::string_view name, std::string_view value) {
    const Status set = platform::set_env(name, value);
    if (!set) {
        throw FatalError("Failed to set environment variable " + std::string(name),
                         set.error().message);
    }
}

// Builds the process's test home and points the library at it, once per
// process; a scenario arriving while another is inside waits for it.
void prepare_test_home() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::filesystem::path temp = std::filesystem::temp_directory_path();
        const std::filesystem::path test_home =
            temp /
            ("vqs-18.7.1-test-" + std::to_string(platform::current_pid()) + "-" + nanos_text());
        std::error_code ignored;
        std::filesystem::create_directories(test_home, ignored);
        std::filesystem::create_directories(test_home / "vqs", ignored);
        set_fixture_env("HOME", path_to_utf8(test_home));
        set_fixture_env("USERPROFILE", path_to_utf8(test_home));
        set_fixture_env("VQS_HOME", path_to_utf8(test_home / "vqs"));
        set_fixture_env("VQS_TRAMPOLINE_GUARD", "1");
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

// A listener on its own thread. run_poll returns instead of ending the
// process, so the outcome (its status, or the unrecoverable error that ended
// it) is captured here. State shared with the thread lives on the heap: a
// thread that does not stop in time is detached and may outlive this object.
class ListenerThread {
public:
    explicit ListenerThread(PollOptions options)
        : id_(options.wyx_id), shared_(std::make_shared<Shared>()) {
        try {
            thread_ = std::thread([shared = shared_, options = std::move(options)] {
                std::optional<int> status;
                std::string error;
                try {
                    status = run_poll(options);
                } catch (const std::exception& e) {
                    error = e.what();
                } catch (...) {
                    error = "unknown exception";
                }
                const std::lock_guard lock(shared->mutex);
                shared->done = true;
                shared->status = status;
                shared->error = std::move(error);
                shared->changed.notify_all();
            });
        } catch (const std::system_error& e) {
            throw FatalError("Failed to start the listener thread", e.what());
        }
    }

    ListenerThread(const ListenerThread&) = delete;
    ListenerThread& operator=(const ListenerThread&) = delete;

    // Reached with a running listener only when the scenario body threw.
    ~ListenerThread() {
        if (!thread_.joinable()) return;
        try {
            remove_listener_files(id_);
        } catch (const std::exception&) {
            // The home is unusable; the wait below bounds what follows.
        }
        (void)wait_and_join();
    }

    // Removes the listener's pulse file and perch; without its `ready` marker
    // the listener stops within about one interval. Reports a listener that
    // did not return in time, ended with an unrecoverable error or returned
    // a status other than 0.
    void remove_files_and_join() {
        remove_listener_files(id_);
        const std::string problem = wait_and_join();
        if (!problem.empty()) ADD_FAILURE() << id_ << ": " << problem;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::optional<int> status;
        std::string error;
    };

    // What went wrong, or the empty text after a return with status 0.
    std::string wait_and_join() {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->changed.wait_for(lock, k_listener_stop_bound,
                                       [&] { return shared_->done; })) {
            lock.unlock();
            thread_.detach();
            return "listener thread did not return within " +
                   std::to_string(k_listener_stop_bound.count()) + " s after its perch was removed";
        }
        const std::optional<int> status = shared_->status;
        const std::string error = shared_->error;
        lock.unlock();
        thread_.join();
        if (!status) return "listener thread ended with an unrecoverable error: " + error;
        if (*status != 0) return "listener returned exit status " + std::to_string(*status);
        return {};
    }

    std::string id_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

TEST(MidIterationAlarm, mid_iteration_alarm_fires_within_5s) {
    prepare_test_home();
    const std::string id = scenario_id("mid-iter");
    remove_listener_files(id);
    ListenerThread listener(scenario_options(id));

    // The scenario's own step: let the listener finish start-up and enter its loop.
    std::this_thread::sleep_for(2s);
    plant_alarm(id, now_secs() + 2, "mid-iter-fire-me");
    clear_idle_ready(id);  // the agent is now busy, mid-iteration
    const bool fired = wait_for_fire(id);

    listener.remove_files_and_join();
    if (!fired) {
        FAIL() << "mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)";
    }
}

TEST(MidIterationAlarm, startup_scan_still_fires_within_5s) {
    prepare_test_home();
    const std::string id = scenario_id("startup-scan");
    remove_listener_files(id);
    plant_alarm(id, now_secs() - 5, "startup-scan-fire-me");
    ListenerThread listener(scenario_options(id));

    const bool fired = wait_for_fire(id);

    listener.remove_files_and_join();
    if (!fired) {
        FAIL() << "startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)";
    }
}

}  // namespace
}  // namespace vqs

int main(int argc, char** argv) {
    vqs::platform::configure_standard_streams();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
