// Pieces the benchmark programs share: a private home, a listener on a thread
// of the benchmark, and the order statistics they print. Header-only, so that
// a benchmark links only the libraries it measures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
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
#include <utility>
#include <vector>

#include "common/now.hpp"
#include "common/wyxery/home.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/text.hpp"
#include "wyx/poll/poll.hpp"

namespace vqs::bench {

using Steady = std::chrono::steady_clock;

// How often a benchmark looks at a listener's files while it waits for them.
inline constexpr std::chrono::milliseconds k_watch_step{1};
// How long Listener::stop waits for run_poll to return.
inline constexpr std::chrono::seconds k_stop_bound{10};

inline double millis(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline double micros(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Sets an environment variable or ends the benchmark with status 2: a run that
// cannot isolate itself must not go on in the user's own home.
inline void set_env_or_exit(std::string_view name, std::string_view value) {
    if (!vqs::platform::set_env(name, value)) {
        std::fprintf(stderr, "cannot set %.*s\n", static_cast<int>(name.size()), name.data());
        std::exit(2);
    }
}

// A private home below the temporary directory, "<prefix>-<pid>-<epoch nanos>".
// VQS_HOME is <root>/vqs; HOME and USERPROFILE are <root>, so no plugin index
// is found and no listener hands off; VQS_TRAMPOLINE_GUARD is set and
// VQS_TRACE unset. The destructor removes the tree (best effort); the
// environment keeps pointing there.
class PrivateHome {
public:
    explicit PrivateHome(std::string_view prefix)
        : root_(std::filesystem::temp_directory_path() /
                (std::string(prefix) + "-" + std::to_string(vqs::platform::current_pid()) + "-" +
                 vqs::to_decimal(vqs::epoch_nanos().value))) {
        std::filesystem::create_directories(root_ / "vqs");
        set_env_or_exit("HOME", vqs::path_to_utf8(root_));
        set_env_or_exit("USERPROFILE", vqs::path_to_utf8(root_));
        set_env_or_exit("VQS_HOME", vqs::path_to_utf8(root_ / "vqs"));
        set_env_or_exit("VQS_TRAMPOLINE_GUARD", "1");
        (void)vqs::platform::unset_env("VQS_TRACE");
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;
    ~PrivateHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// run_poll(options) on its own thread, started by the constructor. It is
// stopped the way every listener is, by removing its `ready` marker; stop()
// then waits up to k_stop_bound. A listener that does not return in time is
// detached (its state lives on the heap, so the thread may outlive this
// object); that, a non-zero status and an exception are reported on standard
// error, prefixed with the listener's id.
class Listener {
public:
    explicit Listener(vqs::PollOptions options)
        : id_(options.wyx_id), shared_(std::make_shared<Shared>()) {
        thread_ = std::thread([shared = shared_, options = std::move(options)] {
            std::string error;
            int status = -1;
            try {
                status = vqs::run_poll(options);
            } catch (const std::exception& e) {
                error = e.what();
            }
            const std::lock_guard lock(shared->mutex);
            shared->done = true;
            shared->status = status;
            shared->error = std::move(error);
            shared->changed.notify_all();
        });
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { stop(); }

    // True once the listener's `ready` marker exists, false after `bound`.
    bool wait_ready(std::chrono::milliseconds bound) const {
        const auto deadline = Steady::now() + bound;
        const auto ready = vqs::ready_path(id_);
        while (Steady::now() < deadline) {
            std::error_code ec;
            if (std::filesystem::exists(ready, ec)) return true;
            std::this_thread::sleep_for(k_watch_step);
        }
        return false;
    }

    // Removes `ready` and joins the thread; does nothing the second time.
    void stop() {
        if (!thread_.joinable()) return;
        std::error_code ec;
        std::filesystem::remove(vqs::ready_path(id_), ec);
        std::unique_lock lock(shared_->mutex);
        if (!shared_->changed.wait_for(lock, k_stop_bound, [&] { return shared_->done; })) {
            lock.unlock();
            thread_.detach();
            std::fprintf(stderr, "%s: listener did not stop within %lld s\n", id_.c_str(),
                         static_cast<long long>(k_stop_bound.count()));
            return;
        }
        const int status = shared_->status;
        const std::string error = shared_->error;
        lock.unlock();
        thread_.join();
        if (status != 0) {
            std::fprintf(stderr, "%s: listener ended with status %d %s\n", id_.c_str(), status,
                         error.c_str());
        }
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        int status = -1;
        std::string error;
    };
    std::string id_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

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
