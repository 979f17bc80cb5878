// A listener on a thread: start, wait for `ready`, stop and report.
#include "harness/listener_thread.hpp"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/wyxery/home.hpp"
#include "support/exists.hpp"
#include "support/fatal_error.hpp"

namespace vqs::test {

// The outcome of one run: the thread fills it in once, just before it ends, and `status` stays
// empty if run_poll threw.
struct ListenerThread::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::optional<int> status;
    std::string error;
};

// `id_` is copied here, before the body moves `options` into the thread.
ListenerThread::ListenerThread(PollOptions options)
    : id_(options.wyx_id), shared_(std::make_shared<Shared>()) {
    try {
        // The lambda holds its own reference to the shared state and never captures `this`, so a
        // detached thread can still store its result.
        thread_ = std::thread([shared = shared_, options = std::move(options)] {
            std::optional<int> status;
            std::string error;
            // An exception leaving a thread's function would terminate the whole process.
            try {
                status = run_poll(options);
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unknown exception";
            }
            // Taken only after run_poll has returned, so stop() can wait on the same mutex
            // meanwhile.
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

ListenerThread::~ListenerThread() {
    const std::string problem = stop();
    if (!problem.empty()) std::cerr << problem << "\n";
}

bool ListenerThread::wait_ready(std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto ready = ready_path(id_);
    // A zero or negative bound gives false without looking for the marker.
    while (std::chrono::steady_clock::now() < deadline) {
        if (exists_quietly(ready)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::string ListenerThread::stop() {
    if (!thread_.joinable()) return {};
    std::error_code ec;
    std::filesystem::remove(ready_path(id_), ec);
    std::unique_lock lock(shared_->mutex);
    // The predicate covers a thread that finished before this wait, whose notification has already
    // passed, and spurious wakeups.
    if (!shared_->changed.wait_for(lock, k_stop_bound, [&] { return shared_->done; })) {
        lock.unlock();
        // Destroying a joinable std::thread terminates the process; detaching also makes a later
        // stop() return empty.
        thread_.detach();
        return id_ + ": listener did not return within " + std::to_string(k_stop_bound.count()) +
               " s after its `ready` marker was removed";
    }
    const std::optional<int> status = shared_->status;
    const std::string error = shared_->error;
    lock.unlock();
    thread_.join();
    // Tests the status, not the text, because what() may be empty.
    if (!status) return id_ + ": listener ended with an unrecoverable error: " + error;
    if (*status != 0) return id_ + ": listener returned exit status " + std::to_string(*status);
    return {};
}

}  // namespace vqs::test
