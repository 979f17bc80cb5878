// The listener's costs measured from outside, each figure beside a floor
// measured in the same run: start-up, idle CPU and anonymous memory, the hop
// of one message to an idle agent, alarm lateness, and the rate at which a
// busy listener queues messages from four sender processes. Everything runs
// twice: with an empty spool and with a spool holding 1,000,000 delivered
// rows (built in one transaction straight through SQLite).
//
// The listener is the real `wyx` program in a child process, in a private
// home. CPU time comes from /proc/<pid>/task/*/schedstat (nanoseconds) and
// memory from RssAnon in /proc/<pid>/status, so those rows need Linux.
//
// Usage: perf_bench [--quick] [--rows N] [--messages N] [--idle-seconds N]
//                   [--alarms N] [--wyx PATH]
// --wyx measures another build of the program (an earlier one, say) against
// the same floors.
// The same executable also plays the floors' parts (child modes, below).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <vqs/pulse_file.hpp>
#include <vqs/send.hpp>
#include "bench_support.hpp"
#include "common/now.hpp"
#include "common/registry/frame.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/sqlite/sqlite.hpp"
#include "common/wyxery/home.hpp"
#include "platform/child.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "support/text.hpp"
#include "wyx/poll/endpoint.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vqs::bench::millis;
using vqs::bench::spin_until;
using vqs::bench::Steady;
using System = std::chrono::system_clock;

constexpr auto k_give_up = 30s;

constexpr std::string_view k_table = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        ))";

struct Settings {
    std::int64_t rows = 1000000;
    // 100,000 messages in all: the memory a listener keeps after them is one
    // of the figures, and it must not grow with the traffic.
    int messages_per_sender = 25000;
    int idle_seconds = 30;
    int alarms = 12;
    int hops = 40;
    int starts = 5;
    std::string wyx = VQS_BENCH_WYX_PATH;
};

// ---- small helpers -------------------------------------------------------

std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return vqs::bench::nearest_rank(values, q);
}

// CPU time of every thread of `pid` in nanoseconds; none off Linux.
std::optional<std::uint64_t> cpu_nanos(std::uint32_t pid) {
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    fs::directory_iterator it(tasks, ec);
    if (ec) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& entry : it) {
        std::ifstream in(entry.path() / "schedstat");
        std::uint64_t ns = 0;
        if (in >> ns) total += ns;
    }
    return total;
}

// RssAnon of `pid` in KiB; none off Linux.
std::optional<std::uint64_t> anon_kib(std::uint32_t pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("RssAnon:", 0) == 0) {
            std::istringstream fields(line.substr(8));
            std::uint64_t kib = 0;
            if (fields >> kib) return kib;
        }
    }
    return std::nullopt;
}

template <class T>
T must(vqs::Result<T> result, const char* what) {
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", what, result.error().message.c_str());
        std::exit(2);
    }
    return std::move(result.value());
}

fs::path self_path() {
    auto path = vqs::platform::executable_path();
    if (!path) {
        std::fprintf(stderr, "cannot find this executable: %s\n", path.error().message.c_str());
        std::exit(2);
    }
    return path.value();
}

vqs::platform::ChildProcess start_or_exit(const fs::path& exe, const std::vector<std::string>& args,
                                          const vqs::platform::ChildOptions& options = {}) {
    auto child = vqs::platform::ChildProcess::start(exe, args, options);
    if (!child) {
        std::fprintf(stderr, "cannot start %s: %s\n", vqs::path_to_utf8(exe).c_str(),
                     child.error().message.c_str());
        std::exit(2);
    }
    return std::move(child.value());
}

// ---- child modes (the floors' parts) -------------------------------------

// A loop that waits on a socket every 500 ms and looks at six files: what any
// idle listener must at least do.
int floor_loop(const fs::path& dir) {
    auto socket = vqs::platform::TcpListener::bind("127.0.0.1:0", 16);
    if (!socket) return 1;
    std::vector<fs::path> files;
    for (int i = 0; i < 6; ++i) files.push_back(dir / ("file" + std::to_string(i)));
    for (;;) {
        (void)socket->wait_readable(500);
        int found = 0;
        for (const auto& f : files) found += exists_quietly(f) ? 1 : 0;
        if (found > 6) return 1;
    }
}

// A bare receiver: accepts, reads one frame, writes its text to standard
// output (a file), for ever. Its address goes to `address_file`.
int bare_receiver(const fs::path& address_file) {
    auto socket = vqs::platform::TcpListener::bind("127.0.0.1:0", 128);
    if (!socket) return 1;
    auto address = socket->local_address();
    if (!address) return 1;
    if (!vqs::platform::write_file(address_file.string() + ".tmp", *address)) return 1;
    if (!vqs::platform::rename_replace(address_file.string() + ".tmp", address_file)) return 1;
    for (;;) {
        auto stream = socket->accept();
        if (!stream) continue;
        auto text = vqs::read_frame(*stream);
        stream->close();
        if (text) (void)vqs::platform::write_stdout(*text);
    }
}

// A raw-socket sender: `count` frames, one connection each, up to
// `k_sender_window` of them in flight. Each connection is held until the
// listener answers it (the listener reads only connections whose owner it
// can name, and a closed end has none), so the window keeps the listener's
// batches full the way many independent senders would. Exit status 0 when
// every frame was acknowledged.
constexpr std::size_t k_sender_window = 32;

int raw_sender(const std::string& address, int count, const std::string& tag) {
    int failed = 0;
    std::deque<vqs::platform::TcpStream> in_flight;
    const auto settle_oldest = [&] {
        auto& stream = in_flight.front();
        stream.set_read_deadline(Steady::now() + 30s);
        char byte = 0;
        const auto got = stream.read_some(&byte, 1);
        if (!got || *got != 1 || byte != vqs::k_frame_acknowledgement) ++failed;
        in_flight.pop_front();
    };
    for (int i = 0; i < count; ++i) {
        if (in_flight.size() == k_sender_window) settle_oldest();
        auto stream = vqs::platform::TcpStream::connect(address, 5000ms);
        if (!stream || !vqs::write_frame(*stream, tag, tag + " message " + std::to_string(i))) {
            ++failed;
            continue;
        }
        in_flight.push_back(std::move(*stream));
    }
    while (!in_flight.empty()) settle_oldest();
    return failed == 0 ? 0 : 1;
}

// ---- the table ------------------------------------------------------------

struct Row {
    std::string figure;
    std::string value;
    std::string floor_name;
    std::string floor;
    std::string ratio;
};

std::vector<Row> g_rows;

std::string fixed(double v, int digits) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, v);
    return buffer;
}

std::string ratio_text(double value, double floor) {
    if (floor <= 0) return "-";
    const double r = value / floor;
    return fixed(r, r < 0.1 ? 4 : r < 10 ? 2 : r < 100 ? 1 : 0) + "x";
}

void add(std::string figure, std::string value, std::string floor_name, std::string floor,
         std::string ratio) {
    g_rows.push_back({std::move(figure), std::move(value), std::move(floor_name), std::move(floor),
                      std::move(ratio)});
}

void print_table() {
    std::size_t w[4] = {6, 5, 5, 5};
    for (const auto& r : g_rows) {
        w[0] = std::max(w[0], r.figure.size());
        w[1] = std::max(w[1], r.value.size());
        w[2] = std::max(w[2], r.floor_name.size() + 2 + r.floor.size());
        w[3] = std::max(w[3], r.ratio.size());
    }
    const auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                          const std::string& d) {
        std::printf("| %-*s | %*s | %-*s | %*s |\n", static_cast<int>(w[0]), a.c_str(),
                    static_cast<int>(w[1]), b.c_str(), static_cast<int>(w[2]), c.c_str(),
                    static_cast<int>(w[3]), d.c_str());
    };
    line("figure", "value", "floor", "ratio");
    std::printf("| %s | %s: | %s | %s: |\n", std::string(w[0], '-').c_str(),
                std::string(w[1] - 1, '-').c_str(), std::string(w[2], '-').c_str(),
                std::string(w[3] - 1, '-').c_str());
    for (const auto& r : g_rows) line(r.figure, r.value, r.floor_name + ": " + r.floor, r.ratio);
}

// ---- the listener under test ---------------------------------------------

class Bench {
public:
    Bench(const Settings& settings, const vqs::bench::PrivateHome& home)
        : settings_(settings),
          home_(home),
          self_(self_path()),
          wyx_(vqs::path_from_utf8(settings.wyx)) {}

    void run() {
        start_floors();
        measure_startup_floor();
        measure_insert_floors();
        for (const bool big : {false, true}) run_case(big);
        floor_loop_.terminate();
        receiver_.terminate();
    }

private:
    struct Running {
        vqs::platform::ChildProcess process;
        fs::path out;
    };

    void start_floors() {
        const fs::path dir = home_.root() / "floor-loop";
        fs::create_directories(dir);
        for (int i = 0; i < 3; ++i)
            (void)vqs::platform::write_file(dir / ("file" + std::to_string(i)), "");
        floor_loop_ = start_or_exit(self_, {"floor-loop", vqs::path_to_utf8(dir)});
        const fs::path address_file = home_.root() / "receiver-address";
        receiver_out_ = home_.root() / "receiver.out";
        vqs::platform::ChildOptions options;
        options.stdout_file = receiver_out_;
        receiver_ =
            start_or_exit(self_, {"bare-receiver", vqs::path_to_utf8(address_file)}, options);
        if (!spin_until([&] { return exists_quietly(address_file); }, k_give_up)) {
            std::fprintf(stderr, "bare receiver did not start\n");
            std::exit(2);
        }
        receiver_address_ = must(vqs::platform::read_file(address_file), "receiver address");
    }

    void measure_startup_floor() {
        std::vector<double> ms;
        for (int i = 0; i < settings_.starts; ++i) {
            const auto t0 = Steady::now();
            auto child = start_or_exit(self_, {"trivial"});
            (void)child.wait_for(10000ms);
            ms.push_back(millis(Steady::now() - t0));
        }
        startup_floor_ms_ = percentile(ms, 0.5);
    }

    // One frame to the bare receiver until its output shows it (ms).
    std::optional<double> floor_hop(int i) {
        const auto before = size_of(receiver_out_);
        const auto t0 = Steady::now();
        auto stream = vqs::platform::TcpStream::connect(receiver_address_, 5000ms);
        if (stream) (void)vqs::write_frame(*stream, "bench", "hop " + std::to_string(i));
        if (stream) stream->close();
        if (!spin_until([&] { return size_of(receiver_out_) > before; }, 5s)) return std::nullopt;
        return millis(Steady::now() - t0);
    }

    // Plain SQLite inserts into a spool-shaped table: one commit each, and
    // batches of 100 in one transaction.
    void measure_insert_floors() {
        const int n = 400;
        auto db = must(vqs::open_spool("insert-floor", vqs::wyxery_dir()), "insert floor");
        auto insert = must(db.prepare("INSERT INTO messages (from_id, body, created_at, "
                                      "ttl_seconds, deferred) VALUES ('floor', ?1, 0, 0, 0)"),
                           "insert floor");
        const auto one = [&](int i) {
            (void)insert.bind(1, "floor message " + std::to_string(i));
            (void)insert.step();
            (void)insert.reset();
        };
        auto t0 = Steady::now();
        for (int i = 0; i < n; ++i) one(i);
        commit_each_rate_ = n / std::chrono::duration<double>(Steady::now() - t0).count();
        const int batched = 4000;
        t0 = Steady::now();
        for (int i = 0; i < batched; i += 100) {
            (void)db.exec("BEGIN");
            for (int j = 0; j < 100; ++j) one(i + j);
            (void)db.exec("COMMIT");
        }
        batched_rate_ = batched / std::chrono::duration<double>(Steady::now() - t0).count();
    }

    void build_big_spool(const std::string& id) {
        const auto t0 = Steady::now();
        // The table exactly as every release writes it, without anything a
        // newer one may add: the listener finds the file as an older one
        // left it.
        const fs::path perch = vqs::wyxery_dir() / vqs::path_from_utf8(id);
        fs::create_directories(perch);
        auto db = must(vqs::sqlite::Database::open(perch / "spool.db"), "big spool");
        if (!db.use_wal(vqs::sqlite::k_busy_timeout) || !db.exec(k_table)) {
            std::fprintf(stderr, "cannot create the big spool\n");
            std::exit(2);
        }
        auto insert = must(db.prepare("INSERT INTO messages (from_id, body, created_at, "
                                      "ttl_seconds, delivered, deferred) "
                                      "VALUES ('history', ?1, ?2, 0, 1, 0)"),
                           "big spool");
        const std::int64_t now = vqs::now_secs();
        (void)db.exec("BEGIN");
        for (std::int64_t i = 0; i < settings_.rows; ++i) {
            (void)insert.bind(1, "an old message, long delivered, number " + std::to_string(i));
            (void)insert.bind(2, now - settings_.rows + i);
            (void)insert.step();
            (void)insert.reset();
        }
        if (!db.exec("COMMIT")) {
            std::fprintf(stderr, "cannot build the big spool\n");
            std::exit(2);
        }
        std::fprintf(stderr, "built %lld delivered rows in %.1f s\n",
                     static_cast<long long>(settings_.rows),
                     std::chrono::duration<double>(Steady::now() - t0).count());
    }

    // Starts the listener; the time until its endpoint is registered (its
    // idle marker, set right after the registration, appears).
    Running start_listener(const std::string& id, double* startup_ms) {
        std::error_code ec;
        fs::remove(vqs::idle_ready_path(id), ec);
        const fs::path out = home_.root() / (id + ".out");
        vqs::platform::ChildOptions options;
        options.stdout_file = out;
        options.stderr_file = home_.root() / (id + ".err");
        const auto t0 = Steady::now();
        auto child =
            start_or_exit(wyx_, {"poll", id, "listen", "--force", "--interval-ms", "500"}, options);
        const fs::path idle = vqs::idle_ready_path(id);
        if (!spin_until([&] { return exists_quietly(idle); }, k_give_up)) {
            std::fprintf(stderr, "%s: listener did not start\n", id.c_str());
            std::exit(2);
        }
        if (startup_ms != nullptr) *startup_ms = millis(Steady::now() - t0);
        return {std::move(child), out};
    }

    void stop_listener(Running& running, const std::string& id) {
        std::error_code ec;
        fs::remove(vqs::ready_path(id), ec);
        if (!running.process.wait_for(5000ms)) running.process.terminate();
    }

    void run_case(bool big) {
        const std::string id = big ? "perf-big" : "perf-empty";
        const std::string label =
            big ? " [" + std::to_string(settings_.rows) + " rows]" : " [empty]";
        if (big) build_big_spool(id);

        std::vector<double> starts;
        for (int i = 0; i < settings_.starts; ++i) {
            double ms = 0;
            Running r = start_listener(id, &ms);
            starts.push_back(ms);
            stop_listener(r, id);
        }
        const double startup = percentile(starts, 0.5);
        add("start-up to endpoint registered, p50 (ms)" + label, fixed(startup, 1),
            "start and reap a trivial process", fixed(startup_floor_ms_, 1),
            ratio_text(startup, startup_floor_ms_));

        Running listener = start_listener(id, nullptr);
        std::this_thread::sleep_for(1500ms);
        idle_figures(listener, label);
        hop_figures(listener, id, label);
        alarm_figures(listener, id, label);
        busy_figures(listener, id, label);
        stop_listener(listener, id);
    }

    // Idle CPU over the window, the listener and the floor loop side by side.
    // A bare wait for the next whole second runs meanwhile for the alarm floor.
    void idle_figures(Running& listener, const std::string& label) {
        const auto pid = listener.process.pid();
        const auto floor_pid = floor_loop_.pid();
        const auto l0 = cpu_nanos(pid);
        const auto f0 = cpu_nanos(floor_pid);
        const auto t0 = Steady::now();
        std::vector<double> waits;
        const auto end = t0 + std::chrono::seconds(settings_.idle_seconds);
        while (true) {
            const auto now = System::now();
            const auto next = std::chrono::ceil<std::chrono::seconds>(now + 1ns);
            if (Steady::now() + (next - now) > end) break;
            std::this_thread::sleep_until(next);
            waits.push_back(millis(System::now() - next));
        }
        std::this_thread::sleep_until(end);
        const double window = std::chrono::duration<double>(Steady::now() - t0).count() * 1e9;
        const auto l1 = cpu_nanos(pid);
        const auto f1 = cpu_nanos(floor_pid);
        alarm_floor_.insert(alarm_floor_.end(), waits.begin(), waits.end());
        if (l0 && l1 && f0 && f1) {
            const double share = 100.0 * static_cast<double>(*l1 - *l0) / window;
            const double floor = 100.0 * static_cast<double>(*f1 - *f0) / window;
            add("idle listener, share of one core (%)" + label, fixed(share, 4),
                "socket wait 500 ms + 6 stats", fixed(floor, 4), ratio_text(share, floor));
        }
        const auto mem = anon_kib(pid);
        const auto floor_mem = anon_kib(floor_pid);
        if (mem && floor_mem) {
            add("idle listener, anonymous memory (KiB)" + label, std::to_string(*mem),
                "the floor loop", std::to_string(*floor_mem),
                ratio_text(static_cast<double>(*mem), static_cast<double>(*floor_mem)));
        }
    }

    // A message to the idle agent until its EVENT line is out, two ways,
    // interleaved with the floor's hop so that all three see the same
    // machine: through send_to_agent (the registry read, the frame, the
    // acknowledgement) and as a raw frame to the address read once (the
    // listener's share alone: the connection is held until the line is out,
    // as a sender must hold it for the listener to name its owner).
    void hop_figures(Running& listener, const std::string& id, const std::string& label) {
        const auto address = vqs::lookup_address(id, vqs::wyxery_dir());
        std::vector<double> floor;
        std::vector<double> sent;
        std::vector<double> raw;
        std::vector<double> lookups;
        const auto until_printed = [&](std::uintmax_t before, Steady::time_point t0,
                                       std::vector<double>& into) {
            if (spin_until([&] { return size_of(listener.out) > before; }, 5s)) {
                into.push_back(millis(Steady::now() - t0));
            }
        };
        for (int i = 0; i < settings_.hops; ++i) {
            if (const auto ms = floor_hop(i)) floor.push_back(*ms);
            std::this_thread::sleep_for(20ms);
            auto before = size_of(listener.out);
            auto t0 = Steady::now();
            (void)vqs::send_to_agent(id, "bench", "hop " + std::to_string(i));
            until_printed(before, t0, sent);
            std::this_thread::sleep_for(20ms);
            // The part of send_to_agent that comes before the wire: its
            // registry read, alone.
            t0 = Steady::now();
            (void)vqs::lookup_agent(id, vqs::wyxery_dir());
            lookups.push_back(millis(Steady::now() - t0));
            std::this_thread::sleep_for(20ms);
            if (!address) continue;
            before = size_of(listener.out);
            t0 = Steady::now();
            auto stream = vqs::platform::TcpStream::connect(*address, 5000ms);
            if (stream && vqs::write_frame(*stream, "bench", "raw hop " + std::to_string(i))) {
                until_printed(before, t0, raw);
            }
            std::this_thread::sleep_for(20ms);
        }
        const double f50 = percentile(floor, 0.5);
        const double p50 = percentile(sent, 0.5);
        add("message to an idle agent, p50 (ms)" + label, fixed(p50, 3),
            "one frame to a bare receiver", fixed(f50, 3), ratio_text(p50, f50));
        const double l50 = percentile(lookups, 0.5);
        add("  of it the sender's registry read, p50 (ms)" + label, fixed(l50, 3),
            "one frame to a bare receiver", fixed(f50, 3), ratio_text(l50, f50));
        if (!raw.empty()) {
            const double r50 = percentile(raw, 0.5);
            add("raw frame to its address, idle agent, p50 (ms)" + label, fixed(r50, 3),
                "one frame to a bare receiver", fixed(f50, 3), ratio_text(r50, f50));
        }
    }

    // Alarms planted two seconds ahead for an idle agent: lateness after the
    // due second began until the pulse file is rewritten (fired) and until
    // the alarm's EVENT line is printed.
    void alarm_figures(Running& listener, const std::string& id, const std::string& label) {
        const fs::path pulse = vqs::pulse_file_path(id);
        std::vector<double> fired;
        std::vector<double> printed;
        for (int i = 0; i < settings_.alarms; ++i) {
            const std::int64_t due = vqs::now_secs() + 2;
            (void)vqs::plant_alarm(id, due, "bench alarm " + std::to_string(i));
            const auto planted_time = vqs::platform::last_write_time(pulse);
            const auto out_before = size_of(listener.out);
            const System::time_point due_start{std::chrono::seconds(due)};
            std::this_thread::sleep_until(due_start - 3ms);
            bool seen_fired = false;
            bool seen_printed = false;
            spin_until(
                [&] {
                    if (!seen_fired && vqs::platform::last_write_time(pulse) != planted_time) {
                        seen_fired = true;
                        fired.push_back(millis(System::now() - due_start));
                    }
                    if (!seen_printed && size_of(listener.out) > out_before) {
                        seen_printed = true;
                        printed.push_back(millis(System::now() - due_start));
                    }
                    return seen_fired && seen_printed;
                },
                5s);
        }
        const double f50 = percentile(alarm_floor_, 0.5);
        const double f99 = percentile(alarm_floor_, 0.99);
        for (const auto& [what, values] : {std::pair{"alarm fired (pulse file rewritten)", &fired},
                                           std::pair{"alarm printed (EVENT line)", &printed}}) {
            const double p50 = percentile(*values, 0.5);
            const double p99 = percentile(*values, 0.99);
            add(std::string(what) + ", lateness p50 / p99 (ms)" + label,
                fixed(p50, 2) + " / " + fixed(p99, 2), "bare wait for the next second",
                fixed(f50, 3) + " / " + fixed(f99, 3),
                ratio_text(p50, f50) + " / " + ratio_text(p99, f99));
        }
    }

    // Four raw-socket sender processes against a busy listener: messages per
    // second until all of them are queued in its spool.
    void busy_figures(Running& listener, const std::string& id, const std::string& label) {
        // The earlier stages' last rows are delivered first: a batch printed
        // after the marker goes would set it again, and the messages below
        // would be printed instead of queued.
        spin_until(
            [&] {
                std::this_thread::sleep_for(50ms);
                return vqs::count_ready(id, vqs::wyxery_dir()).value_or(1) == 0;
            },
            30s);
        std::this_thread::sleep_for(200ms);
        vqs::clear_idle_ready(id);
        const auto address = vqs::lookup_address(id, vqs::wyxery_dir());
        if (!address) return;
        const int per = settings_.messages_per_sender;
        const std::int64_t total = 4 * static_cast<std::int64_t>(per);
        const auto base = vqs::count_ready(id, vqs::wyxery_dir());
        if (!base) return;
        const std::int64_t base_count = *base;
        const auto t0 = Steady::now();
        std::vector<vqs::platform::ChildProcess> senders;
        for (int s = 0; s < 4; ++s) {
            senders.push_back(start_or_exit(
                self_, {"sender", *address, std::to_string(per), "sender" + std::to_string(s)}));
        }
        std::int64_t queued = 0;
        spin_until(
            [&] {
                std::this_thread::sleep_for(20ms);
                // A count that fails (the spool busy past its timeout) keeps the last one.
                if (const auto ready = vqs::count_ready(id, vqs::wyxery_dir())) {
                    queued = *ready - base_count;
                }
                return queued >= total;
            },
            std::chrono::seconds(60 + total / 20));
        const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
        int failed = 0;
        for (auto& s : senders) failed += s.wait_for(10000ms).value_or(1) != 0 ? 1 : 0;
        const double rate = static_cast<double>(queued) / seconds;
        add("busy listener, 4 senders (msg/s)" + label + (failed ? " (a sender failed)" : ""),
            fixed(rate, 0), "SQLite insert, commit each", fixed(commit_each_rate_, 0),
            ratio_text(rate, commit_each_rate_));
        add("busy listener, 4 senders (msg/s)" + label, fixed(rate, 0),
            "SQLite insert, 100 per commit", fixed(batched_rate_, 0),
            ratio_text(rate, batched_rate_));
        if (const auto mem = anon_kib(listener.process.pid())) {
            add("anonymous memory after " + std::to_string(total) + " messages (KiB)" + label,
                std::to_string(*mem), "the floor loop",
                std::to_string(anon_kib(floor_loop_.pid()).value_or(0)), "");
        }
        // Hand the queue to the agent before stopping.
        vqs::set_idle_ready(id);
        spin_until(
            [&] {
                std::this_thread::sleep_for(50ms);
                return vqs::count_ready(id, vqs::wyxery_dir()).value_or(1) == 0;
            },
            60s);
    }

    const Settings& settings_;
    const vqs::bench::PrivateHome& home_;
    fs::path self_;
    fs::path wyx_;
    vqs::platform::ChildProcess floor_loop_;
    vqs::platform::ChildProcess receiver_;
    fs::path receiver_out_;
    std::string receiver_address_;
    double startup_floor_ms_ = 0;
    double commit_each_rate_ = 0;
    double batched_rate_ = 0;
    std::vector<double> alarm_floor_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty()) {
        if (args[0] == "trivial") return 0;
        if (args[0] == "floor-loop" && args.size() == 2)
            return floor_loop(vqs::path_from_utf8(args[1]));
        if (args[0] == "bare-receiver" && args.size() == 2) {
            return bare_receiver(vqs::path_from_utf8(args[1]));
        }
        if (args[0] == "sender" && args.size() == 4) {
            return raw_sender(args[1], std::atoi(args[2].c_str()), args[3]);
        }
    }
    Settings settings;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto value = [&] { return i + 1 < args.size() ? std::atoll(args[++i].c_str()) : 0; };
        if (args[i] == "--quick") {
            settings.rows = 100000;
            settings.messages_per_sender = 250;
            settings.idle_seconds = 4;
            settings.alarms = 4;
            settings.hops = 20;
            settings.starts = 3;
        } else if (args[i] == "--rows") {
            settings.rows = value();
        } else if (args[i] == "--messages") {
            settings.messages_per_sender = static_cast<int>(value());
        } else if (args[i] == "--idle-seconds") {
            settings.idle_seconds = static_cast<int>(value());
        } else if (args[i] == "--wyx" && i + 1 < args.size()) {
            settings.wyx = args[++i];
        } else if (args[i] == "--alarms") {
            settings.alarms = static_cast<int>(value());
        } else {
            std::fprintf(stderr,
                         "usage: perf_bench [--quick] [--rows N] [--messages N] "
                         "[--idle-seconds N] [--alarms N] [--wyx PATH]\n");
            return 2;
        }
    }
    const vqs::bench::PrivateHome home("vqs-perf-bench");
    Bench bench(settings, home);
    bench.run();
    print_table();
    return 0;
}
