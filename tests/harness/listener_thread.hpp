// A listener on a thread of the calling process, for scenarios and benchmarks
// that watch a real run_poll from outside through its files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <vqs/poll.hpp>

namespace vqs::test {

// run_poll(options) on its own thread, started by the constructor. run_poll
// returns instead of ending the process, so its outcome (its status, or the
// error that ended it) is captured here. It is stopped the way every listener
// is, by removing its `ready` marker. State shared with the thread lives on
// the heap: a thread that does not return in time is detached and may
// outlive this object.
class ListenerThread {
public:
    // How long stop() waits for run_poll to return.
    static constexpr std::chrono::seconds k_stop_bound{10};

    explicit ListenerThread(PollOptions options);
    // Stops a listener still running and reports any problem on standard error.
    ~ListenerThread();
    ListenerThread(const ListenerThread&) = delete;
    ListenerThread& operator=(const ListenerThread&) = delete;

    // True once the listener's `ready` marker exists, false after `bound`.
    bool wait_ready(std::chrono::milliseconds bound) const;

    // Removes `ready` and waits up to k_stop_bound for the thread. Returns what
    // went wrong, prefixed with the listener's id (it did not return in time,
    // ended with an error, or returned a status other than 0), or the empty
    // text; the empty text too when called a second time.
    [[nodiscard]] std::string stop();

private:
    struct Shared;
    std::string id_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace vqs::test
