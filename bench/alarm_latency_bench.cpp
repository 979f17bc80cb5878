// End-to-end alarm latency against a real listener: how long after its due
// instant an alarm reaches the listener's spool, and how long a listener that
// starts with an overdue alarm takes to drain it. The promise is 5 s; these
// figures show how much of it is used.
//
// Each round runs a fresh listener (run_poll) on a thread of this process in a
// private home below the temporary directory, with the options of the
// alarm-latency scenarios (force, live, 500 ms interval), and watches its files
// from outside every millisecond.
//
// Usage: alarm_latency_bench [rounds]   (default 20)
// The listeners write status lines to standard error; the figures go to
// standard output.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <vqs/poll.hpp>
#include <vqs/pulse_file.hpp>
#include "bench_support.hpp"
#include "common/now.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/text.hpp"

namespace {

using namespace std::chrono_literals;
using vqs::bench::k_watch_step;
using vqs::bench::Listener;
using vqs::bench::millis;
using vqs::bench::Steady;
using System = std::chrono::system_clock;

constexpr std::uint64_t k_interval_ms = 500;
// Far beyond the promise; only keeps a broken listener from hanging the run.
constexpr auto k_give_up = 15s;
constexpr std::string_view k_fired_prefix = "TIMED PULSE ";

vqs::PollOptions listener_options(const std::string& id) {
    vqs::PollOptions options;
    options.wyx_id = id;
    options.mode = "msg";
    options.force = true;
    options.live = true;
    options.interval_ms = k_interval_ms;
    return options;
}

bool fired_row_present(const std::string& id, const std::filesystem::path& wyxery,
                       std::string_view message) {
    const auto rows = vqs::peek_undelivered(id, wyxery);
    if (!rows) return false;
    for (const vqs::SpoolMessage& row : *rows) {
        const std::string_view body = row.body;
        if (body.substr(0, k_fired_prefix.size()) == k_fired_prefix &&
            body.find(message) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool pulse_file_emptied(const std::filesystem::path& path) {
    const auto text = vqs::platform::read_file(path);
    return text && vqs::trim_unicode_space(*text) == "[]";
}

void remove_listener_files(const std::string& id) {
    std::error_code ec;
    std::filesystem::remove(vqs::pulse_file_path(id), ec);
    std::filesystem::remove(std::filesystem::path(vqs::pulse_file_path(id)) += ".lock", ec);
    std::filesystem::remove_all(vqs::perch_dir(id), ec);
}

// Alarm planted for the next whole second while the listener is in its loop
// and its agent busy; latency from the start of the due second (system clock)
// to the moment the fired row is visible in the spool.
std::optional<double> mid_loop_round(const std::string& id, std::chrono::milliseconds settle) {
    Listener listener(listener_options(id));
    if (!listener.wait_ready(10s)) return std::nullopt;
    std::this_thread::sleep_for(settle);

    const std::int64_t due = vqs::now_secs() + 1;
    const std::string message = "bench-alarm-" + id;
    (void)vqs::plant_alarm(id, due, message);
    vqs::clear_idle_ready(id);
    const System::time_point due_instant{std::chrono::seconds(due)};

    const auto wyxery = vqs::wyxery_dir();
    const auto give_up = Steady::now() + k_give_up;
    std::optional<double> latency;
    while (Steady::now() < give_up) {
        if (fired_row_present(id, wyxery, message)) {
            latency = millis(System::now() - due_instant);
            break;
        }
        std::this_thread::sleep_for(k_watch_step);
    }
    vqs::bench::stop(listener);
    return latency;
}

// Alarm already 5 s overdue when the listener starts; time from the start of
// the listener thread until the pulse file reads "[]".
std::optional<double> overdue_round(const std::string& id) {
    (void)vqs::plant_alarm(id, vqs::now_secs() - 5, "bench-overdue-" + id);
    const auto path = vqs::pulse_file_path(id);
    const auto start = Steady::now();
    Listener listener(listener_options(id));
    std::optional<double> latency;
    while (Steady::now() < start + k_give_up) {
        if (pulse_file_emptied(path)) {
            latency = millis(Steady::now() - start);
            break;
        }
        std::this_thread::sleep_for(k_watch_step);
    }
    vqs::bench::stop(listener);
    return latency;
}

void report(const char* name, const std::vector<double>& ms, int rounds) {
    const int missed = rounds - static_cast<int>(ms.size());
    if (ms.empty()) {
        std::printf("%-34s no round completed (%d missed)\n", name, missed);
        return;
    }
    const vqs::bench::Summary s = vqs::bench::summarize(ms);
    const auto over = std::count_if(ms.begin(), ms.end(), [](double m) { return m > 5000.0; });
    std::printf(
        "%-34s n=%-3zu min=%7.1f  median=%7.1f  p95=%7.1f  max=%7.1f ms  over 5 s: %lld  "
        "missed: %d\n",
        name, s.n, s.min, s.median, s.p95, s.max, static_cast<long long>(over), missed);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const vqs::bench::PrivateHome home("vqs-alarm-bench");
    const std::string pid = std::to_string(vqs::platform::current_pid());

    std::vector<double> mid_loop;
    for (int i = 0; i < rounds; ++i) {
        const std::string id = "bench-mid-" + pid + "-" + std::to_string(i);
        remove_listener_files(id);
        // Vary where in the listener's 500 ms cycle and in the wall-clock
        // second the alarm is planted.
        const auto settle = std::chrono::milliseconds(100 + (i * 137) % 900);
        if (const auto latency = mid_loop_round(id, settle)) mid_loop.push_back(*latency);
        remove_listener_files(id);
    }

    std::vector<double> overdue;
    for (int i = 0; i < rounds; ++i) {
        const std::string id = "bench-overdue-" + pid + "-" + std::to_string(i);
        remove_listener_files(id);
        if (const auto latency = overdue_round(id)) overdue.push_back(*latency);
        remove_listener_files(id);
    }

    std::printf("listener interval: %llu ms; rounds: %d; watched every %lld ms\n",
                static_cast<unsigned long long>(k_interval_ms), rounds,
                static_cast<long long>(k_watch_step.count()));
    report("due -> TIMED PULSE row (mid-loop)", mid_loop, rounds);
    report("start -> overdue drained (\"[]\")", overdue, rounds);
    return 0;
}
