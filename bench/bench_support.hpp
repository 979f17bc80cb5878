// Pieces the benchmark programs share: the private home and listener thread of
// the test harness, and the order statistics they print.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "harness/listener_thread.hpp"
#include "harness/private_home.hpp"

namespace vqs::bench {

using Steady = std::chrono::steady_clock;

// How often a benchmark looks at a listener's files while it waits for them.
inline constexpr std::chrono::milliseconds k_watch_step{1};

// Spins (yielding) until `done` holds or `bound` passes; true when it held.
template <class Pred>
bool spin_until(Pred done, std::chrono::nanoseconds bound) {
    const auto deadline = Steady::now() + bound;
    while (!done()) {
        if (Steady::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

inline double millis(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline double micros(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

using PrivateHome = vqs::test::PrivateHome;
using Listener = vqs::test::ListenerThread;

// Stops `listener`, reporting on standard error what went wrong.
inline void stop(Listener& listener) {
    const std::string problem = listener.stop();
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
}

// Order statistics of a sample. Percentiles are nearest-rank: the smallest
// value with at least that share of the sample at or below it.
struct Summary {
    std::size_t n = 0;
    double min = 0;
    double median = 0;
    double p95 = 0;
    double max = 0;
};

// Nearest-rank percentile `q` (0 < q <= 1) of a sorted, non-empty sample.
inline double nearest_rank(const std::vector<double>& sorted, double q) {
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, i == 0 ? 0 : i - 1)];
}

// The summary of `values`; all zero (n == 0) for an empty sample.
inline Summary summarize(std::vector<double> values) {
    Summary summary;
    if (values.empty()) return summary;
    std::sort(values.begin(), values.end());
    summary.n = values.size();
    summary.min = values.front();
    summary.median = nearest_rank(values, 0.5);
    summary.p95 = nearest_rank(values, 0.95);
    summary.max = values.back();
    return summary;
}

}  // namespace vqs::bench
