// Costs of the alarm path: planting (read, append, replace, flush), loading a
// pulse file, and the per-iteration work of the poll loop when nothing is due.
// Runs in a private home below the temporary directory; prints one line per figure.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include <vqs/pulse_file.hpp>
#include "bench_support.hpp"
#include "common/now.hpp"
#include "wyx/new_alarm/due.hpp"

namespace {

using vqs::bench::Steady;

template <class F>
double micros_per_call(int calls, F&& f) {
    const auto start = Steady::now();
    for (int i = 0; i < calls; ++i) f(i);
    return vqs::bench::micros(Steady::now() - start) / calls;
}

void report(const char* what, int size, double micros) {
    // `size`: records in the pulse file (for planting, on average over the run).
    std::printf("%-42s %6d records  %12.2f us/call\n", what, size, micros);
}

}  // namespace

int main() {
    const vqs::bench::PrivateHome home("vqs-pulse-bench");

    const std::int64_t future = vqs::now_secs() + 3600;
    for (const int size : {1, 10, 100, 1000}) {
        const std::string id = "bench" + std::to_string(size);
        const auto path = vqs::pulse_file_path(id);
        for (int i = 0; i + 1 < size; ++i) (void)vqs::plant_alarm(id, future + i, "filler alarm");

        const int plants = size >= 1000 ? 20 : 50;
        const double plant = micros_per_call(plants, [&](int i) {
            (void)vqs::plant_alarm(id, future + i, "planted in the benchmark");
        });
        report("plant_alarm (read, append, replace, flush)", size + plants / 2, plant);

        const double load = micros_per_call(200, [&](int) { (void)vqs::load_pulse_file(path); });
        report("load_pulse_file", static_cast<int>(vqs::load_pulse_file(path).records.size()),
               load);

        auto cache = vqs::load_pulse_file(path).records;
        const double drain = micros_per_call(2000, [&](int) {
            (void)vqs::next_due_epoch(cache);
            (void)vqs::drain_due_into_cache(cache, id, path);
        });
        report("next_due_epoch + drain, nothing due", static_cast<int>(cache.size()), drain);
    }
    return 0;
}
