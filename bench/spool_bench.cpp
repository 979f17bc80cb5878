// Latency of the spool operations. Every operation opens, configures and
// migrates its database afresh, so the figures are dominated by that set-up;
// they show what one poll iteration pays per spool call.
//
// Usage: spool_bench [rounds]   (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "bench_support.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"

namespace {

using vqs::bench::Steady;

void report(const char* name, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    double total = 0;
    for (double m : micros) total += m;
    const auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    std::printf("%-28s n=%-5zu mean=%9.1f us  p50=%9.1f us  p99=%9.1f us  max=%9.1f us\n", name,
                micros.size(), total / static_cast<double>(micros.size()), at(0.5), at(0.99),
                micros.back());
}

// Runs `op` `rounds` times and reports its latency; stops at the first error.
void measure(const char* name, int rounds, const std::function<bool()>& op) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Steady::now();
        const bool ok = op();
        const auto end = Steady::now();
        if (!ok) {
            std::printf("%-28s failed at round %d\n", name, i);
            break;
        }
        micros.push_back(vqs::bench::micros(end - start));
    }
    report(name, micros);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    // A private home, so that the has-messages marker lands somewhere harmless.
    const vqs::bench::PrivateHome home("vqs-spool-bench");
    const auto base = vqs::wyxery_dir();
    std::filesystem::create_directories(base / "bench");

    measure("open_spool", rounds, [&] { return vqs::open_spool("bench", base).ok(); });
    measure("spool_message", rounds,
            [&] { return vqs::spool_message("bench", "peer", "hello", base).ok(); });
    measure("count_ready (pending rows)", rounds,
            [&] { return vqs::count_ready("bench", base).ok(); });
    measure("peek_undelivered (pending)", rounds,
            [&] { return vqs::peek_undelivered("bench", base).ok(); });
    measure("take_undelivered (1 row)", rounds, [&] {
        return vqs::spool_message("bench", "peer", "x", base).ok() &&
               vqs::take("bench", base, vqs::k_select_undelivered).ok();
    });
    measure("take_ready (empty)", rounds,
            [&] { return vqs::take("bench", base, vqs::k_select_ready).ok(); });
    return 0;
}
