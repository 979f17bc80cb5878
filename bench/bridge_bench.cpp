// bridge_bench: a message between two homes through both `wyx bridge`
// processes and a real nats-server, beside a bare JetStream publish and
// consume measured in the same run.
//
// Two private homes stand for two machines, A and B, each with its bridge;
// a listener for "carol" runs in B with its standard output in a file. This
// process sends from A through the library's send_message (no process start),
// so a round is: the outbox commit, the knock on A's bridge, its publish, the
// server, B's bridge queueing in carol's spool and knocking, and the listener
// printing the line. The floor is what any JetStream hop costs: a publish
// waited for its acknowledgement on one connection, taken by a waiting pull
// consumer on another. The rounds alternate, so a hop and its floor see the
// same machine. A listener in A gives the local hop (send_message to a
// listener of the same home) for the part of the hop that is delivery.
//
// Usage: bridge_bench [--rounds N] [--burst N] [--quick] [--wyx PATH]
//        [--nats-server PATH]
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <vqs/send.hpp>

#include "bench_support.hpp"
#include "common/wyxery/home.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "support/exists.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vqs::bench::millis;
using vqs::bench::nearest_rank;
using vqs::bench::spin_until;
using vqs::bench::Steady;

namespace {

constexpr auto k_give_up = 30s;

// Thrown rather than exiting, so that the children (the server, the bridges,
// the listeners) are ended and the private homes removed on the way out.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) {
    throw Failure(what);
}

template <class T>
T must(vqs::Result<T> result, const std::string& what) {
    if (!result) fail(what + ": " + result.error().message);
    return std::move(result.value());
}

std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

bool file_contains(const fs::path& p, std::string_view needle) {
    const auto text = vqs::platform::read_file(p);
    return text && text->find(needle) != std::string::npos;
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return nearest_rank(values, q);
}

// The first of `names` found in a directory of PATH.
std::optional<fs::path> on_path(std::string_view name) {
    const auto path = vqs::platform::get_env("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
        if (vqs::exists_quietly(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    return std::nullopt;
}

int free_port() {
    auto probe = must(vqs::platform::TcpListener::bind("127.0.0.1:0", 1), "a free port");
    const std::string address = must(probe.local_address(), "a free port");
    return std::stoi(address.substr(address.rfind(':') + 1));
}

struct Settings {
    int rounds = 300;
    int burst = 2000;
    fs::path wyx = VQS_BENCH_WYX_PATH;
    std::optional<fs::path> nats_server;
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--rounds") {
            s.rounds = std::stoi(value());
        } else if (arg == "--burst") {
            s.burst = std::stoi(value());
        } else if (arg == "--quick") {
            s.rounds = 60;
            s.burst = 300;
        } else if (arg == "--wyx") {
            s.wyx = value();
        } else if (arg == "--nats-server") {
            s.nats_server = fs::path(value());
        } else {
            fail("unknown argument " + std::string(arg) +
                 " (--rounds N, --burst N, --quick, --wyx PATH, --nats-server PATH)");
        }
    }
    if (!s.nats_server) s.nats_server = on_path("nats-server");
    if (!s.nats_server) fail("nats-server is not on PATH (Debian: apt-get install nats-server)");
    return s;
}

// A child whose environment is this process's with VQS_HOME set to `home`.
vqs::platform::ChildProcess start(const fs::path& exe, const std::vector<std::string>& args,
                                  const std::optional<fs::path>& home, std::optional<fs::path> out,
                                  std::optional<fs::path> err) {
    vqs::platform::ChildOptions options;
    options.stdout_file = std::move(out);
    options.stderr_file = std::move(err);
    if (home) {
        auto env = vqs::platform::environment();
        std::erase_if(env, [](const auto& kv) { return kv.first == "VQS_HOME"; });
        env.emplace_back("VQS_HOME", vqs::path_to_utf8(*home));
        options.environment = std::move(env);
    }
    return must(vqs::platform::ChildProcess::start(exe, args, options),
                "cannot start " + vqs::path_to_utf8(exe));
}

// A bare JetStream hop: publish with its acknowledgement on one connection,
// a pull consumer waiting on another.
class Floor {
public:
    explicit Floor(const std::string& url) {
        connect(url, &publisher_, &pub_js_);
        connect(url, &consumer_, &sub_js_);
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        const char* subjects[] = {"floor.>"};
        cfg.Name = "FLOOR";
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Storage = js_FileStorage;
        cfg.Retention = js_WorkQueuePolicy;
        jsStreamInfo* info = nullptr;
        jsErrCode code{};
        if (js_AddStream(&info, pub_js_, &cfg, nullptr, &code) != NATS_OK) fail("floor stream");
        jsStreamInfo_Destroy(info);
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Config.AckPolicy = js_AckExplicit;
        if (js_PullSubscribe(&sub_, sub_js_, "floor.>", "floor", nullptr, &so, &code) != NATS_OK)
            fail("floor consumer");
        reader_ = std::thread([this] { read(); });
    }

    ~Floor() {
        stop_.store(true);
        reader_.join();
        natsSubscription_Destroy(sub_);
        jsCtx_Destroy(pub_js_);
        jsCtx_Destroy(sub_js_);
        natsConnection_Destroy(publisher_);
        natsConnection_Destroy(consumer_);
    }

    // Publish to taken (ms); none when it did not come.
    std::optional<double> round(int k) {
        const auto before = taken_.load();
        const std::string data = "floor " + std::to_string(k);
        const auto t0 = Steady::now();
        jsPubAck* ack = nullptr;
        jsErrCode code{};
        if (js_Publish(&ack, pub_js_, "floor.x", data.data(), static_cast<int>(data.size()),
                       nullptr, &code) != NATS_OK) {
            return std::nullopt;
        }
        jsPubAck_Destroy(ack);
        if (!spin_until([&] { return taken_.load() > before; }, 10s)) return std::nullopt;
        return millis(taken_at_.load() - t0.time_since_epoch());
    }

    // Messages per second: `count` publishes, each acknowledged, until the
    // consumer took the last.
    double burst(int count) {
        const auto before = taken_.load();
        const auto t0 = Steady::now();
        for (int k = 0; k < count; ++k) {
            jsPubAck* ack = nullptr;
            if (js_Publish(&ack, pub_js_, "floor.x", "b", 1, nullptr, nullptr) == NATS_OK)
                jsPubAck_Destroy(ack);
        }
        if (!spin_until([&] { return taken_.load() >= before + count; }, 60s)) return 0;
        return count / std::chrono::duration<double>(Steady::now() - t0).count();
    }

private:
    static void connect(const std::string& url, natsConnection** nc, jsCtx** js) {
        if (natsConnection_ConnectTo(nc, url.c_str()) != NATS_OK) fail("floor connection");
        if (natsConnection_JetStream(js, *nc, nullptr) != NATS_OK) fail("floor JetStream");
    }

    void read() {
        while (!stop_.load()) {
            natsMsgList list{};
            if (natsSubscription_Fetch(&list, sub_, 64, 200, nullptr) != NATS_OK) continue;
            const auto at = Steady::now().time_since_epoch();
            for (int i = 0; i < list.Count; ++i) natsMsg_Ack(list.Msgs[i], nullptr);
            taken_at_.store(at);
            taken_.fetch_add(list.Count);
            natsMsgList_Destroy(&list);
        }
    }

    natsConnection* publisher_ = nullptr;
    natsConnection* consumer_ = nullptr;
    jsCtx* pub_js_ = nullptr;
    jsCtx* sub_js_ = nullptr;
    natsSubscription* sub_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> taken_{0};
    std::atomic<Steady::duration> taken_at_{};
};

struct Samples {
    std::vector<double> hop, call, after_call, floor, local;
};

void row(const char* what, const std::vector<double>& values, double floor_p50) {
    const double p50 = percentile(values, 0.5);
    std::printf("| %s | %.3f ms | %.3f ms | %.3f ms | %.1fx |\n", what, p50,
                percentile(values, 0.99), percentile(values, 1.0),
                floor_p50 > 0 ? p50 / floor_p50 : 0.0);
}

}  // namespace

int run(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    vqs::bench::PrivateHome root("vqs-bridge-bench");
    const fs::path home_a = root.root() / "A";
    const fs::path home_b = root.root() / "B";
    fs::create_directories(home_a);
    fs::create_directories(home_b);
    // This process sends as a program of A.
    if (!vqs::platform::set_env("VQS_HOME", vqs::path_to_utf8(home_a))) fail("VQS_HOME");

    const int port = free_port();
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    const fs::path store = root.root() / "nats";
    fs::create_directories(store);
    auto server = start(
        *settings.nats_server,
        {"-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd", vqs::path_to_utf8(store)},
        std::nullopt, std::nullopt, root.root() / "nats.stderr");
    if (!spin_until(
            [&] {
                return static_cast<bool>(
                    vqs::platform::TcpStream::connect("127.0.0.1:" + std::to_string(port), 100ms));
            },
            k_give_up)) {
        fail("nats-server did not start");
    }

    const auto bridge_args = [&](const char* host) {
        return std::vector<std::string>{"bridge", "--nats", url, "--host", host};
    };
    auto bridge_a = start(settings.wyx, bridge_args("A"), home_a, std::nullopt,
                          root.root() / "bridge-A.stderr");
    auto bridge_b = start(settings.wyx, bridge_args("B"), home_b, std::nullopt,
                          root.root() / "bridge-B.stderr");
    for (const auto& [host, err] : {std::pair{"A", root.root() / "bridge-A.stderr"},
                                    std::pair{"B", root.root() / "bridge-B.stderr"}}) {
        if (!spin_until(
                [&] { return file_contains(err, std::string("receiving messages for ") + host); },
                k_give_up)) {
            fail(std::string("bridge ") + host + " did not come up");
        }
    }

    const fs::path carol_out = root.root() / "carol.stdout";
    auto carol = start(settings.wyx, {"poll", "carol", "listen"}, home_b, carol_out,
                       root.root() / "carol.stderr");
    const fs::path lena_out = root.root() / "lena.stdout";
    auto lena = start(settings.wyx, {"poll", "lena", "listen"}, home_a, lena_out,
                      root.root() / "lena.stderr");
    for (const auto& marker : {home_b / "wyxery" / "carol" / ".idle-ready",
                               home_a / "wyxery" / "lena" / ".idle-ready"}) {
        if (!spin_until([&] { return vqs::exists_quietly(marker); }, k_give_up))
            fail("a listener did not start");
    }

    // One message to `to`, until its line is in `out`: (whole, call) in ms.
    const auto hop = [](const std::string& to, const fs::path& out,
                        const std::string& body) -> std::optional<std::pair<double, double>> {
        const auto before = size_of(out);
        const auto t0 = Steady::now();
        const auto sent = vqs::send_message(to, "lib", body);
        const auto t1 = Steady::now();
        if (!sent) return std::nullopt;
        const std::string needle = ">" + body + "</EVENT>";
        if (!spin_until([&] { return size_of(out) > before && file_contains(out, needle); },
                        k_give_up)) {
            return std::nullopt;
        }
        return std::pair{millis(Steady::now() - t0), millis(t1 - t0)};
    };

    Floor floor(url);
    Samples s;
    // Warm both paths: connections, caches, the consumer's first pull.
    for (int k = 0; k < 10; ++k) {
        (void)floor.round(-k);
        if (!hop("carol@B", carol_out, "warm " + std::to_string(k))) fail("no hop");
        (void)hop("lena", lena_out, "warm " + std::to_string(k));
    }
    for (int k = 0; k < settings.rounds; ++k) {
        if (const auto f = floor.round(k)) s.floor.push_back(*f);
        if (const auto h = hop("carol@B", carol_out, "h " + std::to_string(k))) {
            s.hop.push_back(h->first);
            s.call.push_back(h->second);
            s.after_call.push_back(h->first - h->second);
        }
        if (const auto l = hop("lena", lena_out, "l " + std::to_string(k)))
            s.local.push_back(l->first);
    }

    const double floor_burst = floor.burst(settings.burst);
    const auto t0 = Steady::now();
    for (int k = 0; k < settings.burst; ++k) {
        if (!vqs::send_message("carol@B", "burst", "b " + std::to_string(k)))
            fail("a burst send failed");
    }
    const std::string last = ">b " + std::to_string(settings.burst - 1) + "</EVENT>";
    const bool arrived = spin_until([&] { return file_contains(carol_out, last); }, 120s);
    const double hop_burst =
        arrived ? settings.burst / std::chrono::duration<double>(Steady::now() - t0).count() : 0;

    const double floor_p50 = percentile(s.floor, 0.5);
    const auto cores = std::thread::hardware_concurrency();
    const auto load = vqs::platform::read_file("/proc/loadavg");
    std::printf("bridge_bench: %d rounds, %u cores, load %s\n", settings.rounds, cores,
                load ? load->substr(0, load->find(' ')).c_str() : "?");
    std::printf(
        "| figure | p50 | p99 | max | x floor (p50) |\n| --- | ---: | ---: | ---: | ---: |\n");
    row("floor: JetStream publish (acknowledged) to a waiting pull consumer", s.floor, floor_p50);
    row("send_message on A to the line on B's listener, through both bridges", s.hop, floor_p50);
    row("of it the call (outbox commit, knock on the bridge)", s.call, floor_p50);
    row("of it after the call returned", s.after_call, floor_p50);
    row("local: send_message to a listener of the same home", s.local, floor_p50);
    std::printf(
        "| burst, messages per second | floor %.0f/s | through both bridges %.0f/s | "
        "| %.2fx |\n",
        floor_burst, hop_burst, floor_burst > 0 ? hop_burst / floor_burst : 0.0);
    // A hop ends as a local delivery does: a message queued for a listener
    // and printed by it. Both floors together are what no bridge can beat.
    const double both = floor_p50 + percentile(s.local, 0.5);
    std::printf("JetStream floor + local delivery, p50: %.3f ms; the hop is %.2fx of it\n", both,
                both > 0 ? percentile(s.hop, 0.5) / both : 0.0);

    (void)carol.interrupt();
    (void)lena.interrupt();
    (void)bridge_a.interrupt();
    (void)bridge_b.interrupt();
    for (auto* child : {&carol, &lena, &bridge_a, &bridge_b}) (void)child->wait_for(10000ms);
    server.terminate();
    nats_Close();
    return arrived ? 0 : 1;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "bridge_bench: %s\n", failure.what());
        return 2;
    }
}
