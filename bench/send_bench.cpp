// Throughput and latency of send_to_agent: over the loopback endpoint of a
// real listener whose agent is busy (so every message received is queued in
// its spool), and over the spool fallback when no listener is registered.
//
// The endpoint figures are given twice: the sender's view (send_to_agent
// returns once the frame is written) and the delivered view (until the
// listener has queued every message; it accepts one connection per loop
// iteration).
//
// A message to agent@host is committed to the bridge's outbox: that row is
// given beside its floor, a fresh SQLite connection in WAL mode and one
// committed insert, as each send opens the store afresh.
//
// Usage: send_bench [messages]   (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vqs/poll.hpp>
#include <vqs/send.hpp>
#include "bench_support.hpp"
#include "common/spool/spool.hpp"
#include "common/sqlite/sqlite.hpp"
#include "common/wyxery/home.hpp"
#include "platform/process.hpp"

namespace {

using namespace std::chrono_literals;
using vqs::bench::k_watch_step;
using vqs::bench::millis;
using vqs::bench::Steady;

constexpr auto k_give_up = 60s;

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
        (void)vqs::send_to_agent(to_id, "bench-sender", "benchmark message " + std::to_string(i));
        micros.push_back(vqs::bench::micros(Steady::now() - before));
    }
    Run run;
    run.total_ms = millis(Steady::now() - start);
    const vqs::bench::Summary summary = vqs::bench::summarize(std::move(micros));
    run.median_us = summary.median;
    run.p95_us = summary.p95;
    return run;
}

// The least an outbox commit is made of: a fresh connection in WAL mode,
// the table made when missing, one committed insert.
Run floor_loop(const std::filesystem::path& file, int count) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    const auto start = Steady::now();
    for (int i = 0; i < count; ++i) {
        const auto before = Steady::now();
        auto db = vqs::sqlite::Database::open(file);
        if (db && db->use_wal(vqs::sqlite::k_busy_timeout)) {
            (void)db->exec("CREATE TABLE IF NOT EXISTS t (body TEXT NOT NULL)");
            (void)db->exec("INSERT INTO t (body) VALUES ('benchmark message')");
        }
        micros.push_back(vqs::bench::micros(Steady::now() - before));
    }
    Run run;
    run.total_ms = millis(Steady::now() - start);
    const vqs::bench::Summary summary = vqs::bench::summarize(std::move(micros));
    run.median_us = summary.median;
    run.p95_us = summary.p95;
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
    const vqs::bench::PrivateHome home("vqs-send-bench");
    const std::string pid = std::to_string(vqs::platform::current_pid());
    const auto wyxery = vqs::wyxery_dir();

    // Endpoint path: a busy listener queues what it receives.
    const std::string id = "bench-recv-" + pid;
    vqs::PollOptions options;
    options.wyx_id = id;
    options.force = true;
    options.live = true;
    options.interval_ms = 500;
    vqs::bench::Listener listener(options);
    (void)listener.wait_ready(10s);
    // The endpoint is registered before `ready` appears; let start-up finish.
    std::this_thread::sleep_for(500ms);
    vqs::clear_idle_ready(id);

    const auto start = Steady::now();
    const Run endpoint = send_loop(id, count);
    std::size_t queued = 0;
    while (Steady::now() < start + k_give_up) {
        queued = undelivered_count(id, wyxery);
        if (queued >= static_cast<std::size_t>(count)) break;
        std::this_thread::sleep_for(k_watch_step);
    }
    const double delivered_ms = millis(Steady::now() - start);
    vqs::bench::stop(listener);

    // Spool fallback: nobody is registered under this id.
    const std::string absent = "bench-absent-" + pid;
    const Run fallback = send_loop(absent, count);
    const std::size_t spooled = undelivered_count(absent, wyxery);

    // Forwarded: agent@host into the outbox (no bridge runs, so no knock).
    const Run forwarded = send_loop("bench-remote@elsewhere", count);
    const Run floor = floor_loop(home.root() / "floor.db", count);

    print_run("endpoint, send_to_agent (sender)", endpoint, count);
    std::printf("%-36s %8.0f msg/s  (%zu of %d queued by the listener in %.0f ms)\n",
                "endpoint, until queued by listener", queued / (delivered_ms / 1000.0), queued,
                count, delivered_ms);
    print_run("spool fallback (no listener)", fallback, count);
    std::printf("%-36s %zu of %d rows in the spool\n", "spool fallback, check", spooled, count);
    print_run("agent@host, into the outbox", forwarded, count);
    print_run("  floor: fresh SQLite commit", floor, count);
    return 0;
}
