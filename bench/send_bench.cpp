// Throughput and latency of send_to_agent: over the loopback endpoint of a
// real listener whose agent is busy (so every message received is queued in
// its spool), and over the spool fallback when no listener is registered.
//
// The endpoint figures are given twice: the sender's view (send_to_agent
// returns once the frame is written) and the delivered view (until the
// listener has queued every message; it accepts one connection per loop
// iteration).
//
// Usage: send_bench [messages]   (default 200)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/now.hpp"
#include "common/registry/send.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/text.hpp"
#include "wyx/poll/poll.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto k_give_up = 60s;
constexpr auto k_stop_bound = 10s;

void set_env_or_exit(std::string_view name, std::string_view value) {
    if (!vqs::platform::set_env(name, value)) {
        std::fprintf(stderr, "cannot set %.*s\n", static_cast<int>(name.size()), name.data());
        std::exit(2);
    }
}

// A private home; HOME and USERPROFILE point there too, so no plugin index is
// found and the listener never hands off.
std::filesystem::path make_home() {
    const auto root = std::filesystem::temp_directory_path() /
                      ("vqs-send-bench-" + std::to_string(vqs::platform::current_pid()) + "-" +
                       vqs::to_decimal(vqs::epoch_nanos().value));
    std::filesystem::create_directories(root / "vqs");
    set_env_or_exit("HOME", vqs::path_to_utf8(root));
    set_env_or_exit("USERPROFILE", vqs::path_to_utf8(root));
    set_env_or_exit("VQS_HOME", vqs::path_to_utf8(root / "vqs"));
    set_env_or_exit("VQS_TRAMPOLINE_GUARD", "1");
    (void)vqs::platform::unset_env("VQS_TRACE");
    return root;
}

struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    int status = -1;
    std::string error;
};

std::size_t undelivered_count(const std::string& id, const std::filesystem::path& wyxery) {
    const auto rows = vqs::peek_undelivered(id, wyxery);
    return rows ? rows->size() : 0;
}

struct Run {
    double total_ms = 0;
    double median_us = 0;
    double p95_us = 0;
};

// Sends `count` messages to `to_id`, timing each call.
Run send_loop(const std::string& to_id, int count) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    const auto start = Steady::now();
    for (int i = 0; i < count; ++i) {
        const auto before = Steady::now();
        vqs::send_to_agent(to_id, "bench-sender", "benchmark message " + std::to_string(i));
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - before).count());
    }
    Run run;
    run.total_ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    std::sort(micros.begin(), micros.end());
    run.median_us = micros[micros.size() / 2];
    run.p95_us = micros[std::min(micros.size() - 1, (micros.size() * 95 + 99) / 100 - 1)];
    return run;
}

void print_run(const char* name, const Run& run, int count) {
    std::printf("%-36s %8.0f msg/s  median=%8.1f us  p95=%8.1f us  (%d messages in %.0f ms)\n",
                name, count / (run.total_ms / 1000.0), run.median_us, run.p95_us, count,
                run.total_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const auto root = make_home();
    const std::string pid = std::to_string(vqs::platform::current_pid());
    const auto wyxery = vqs::wyxery_dir();

    // Endpoint path: a busy listener queues what it receives.
    const std::string id = "bench-recv-" + pid;
    vqs::PollOptions options;
    options.wyx_id = id;
    options.force = true;
    options.live = true;
    options.interval_ms = 500;
    auto outcome = std::make_shared<Outcome>();
    std::thread listener([outcome, options] {
        std::string error;
        int status = -1;
        try {
            status = vqs::run_poll(options);
        } catch (const std::exception& e) {
            error = e.what();
        }
        const std::lock_guard lock(outcome->mutex);
        outcome->done = true;
        outcome->status = status;
        outcome->error = std::move(error);
        outcome->changed.notify_all();
    });

    const auto ready_deadline = Steady::now() + 10s;
    std::error_code ec;
    while (!std::filesystem::exists(vqs::ready_path(id), ec) && Steady::now() < ready_deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // The endpoint is registered before `ready` appears; let start-up finish.
    std::this_thread::sleep_for(500ms);
    vqs::clear_idle_ready(id);

    const auto start = Steady::now();
    const Run endpoint = send_loop(id, count);
    std::size_t queued = 0;
    while (Steady::now() < start + k_give_up) {
        queued = undelivered_count(id, wyxery);
        if (queued >= static_cast<std::size_t>(count)) break;
        std::this_thread::sleep_for(1ms);
    }
    const double delivered_ms =
        std::chrono::duration<double, std::milli>(Steady::now() - start).count();

    std::filesystem::remove(vqs::ready_path(id), ec);
    {
        std::unique_lock lock(outcome->mutex);
        if (outcome->changed.wait_for(lock, k_stop_bound, [&] { return outcome->done; })) {
            lock.unlock();
            listener.join();
            if (outcome->status != 0) {
                std::fprintf(stderr, "listener ended with status %d %s\n", outcome->status,
                             outcome->error.c_str());
            }
        } else {
            lock.unlock();
            listener.detach();
            std::fprintf(stderr, "listener did not stop in time\n");
        }
    }

    // Spool fallback: nobody is registered under this id.
    const std::string absent = "bench-absent-" + pid;
    const Run fallback = send_loop(absent, count);
    const std::size_t spooled = undelivered_count(absent, wyxery);

    print_run("endpoint, send_to_agent (sender)", endpoint, count);
    std::printf("%-36s %8.0f msg/s  (%zu of %d queued by the listener in %.0f ms)\n",
                "endpoint, until queued by listener", queued / (delivered_ms / 1000.0), queued,
                count, delivered_ms);
    print_run("spool fallback (no listener)", fallback, count);
    std::printf("%-36s %zu of %d rows in the spool\n", "spool fallback, check", spooled, count);

    std::filesystem::remove_all(root, ec);
    return 0;
}
