// The pace at which the system polls for something it cannot wait on (a lock
// file, a child's exit, a busy database): a short pause that grows, so that
// a quick release is seen quickly and a long wait costs little.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace vqs {

class Backoff {
public:
    static constexpr std::chrono::milliseconds k_first_pause{1};
    static constexpr std::chrono::milliseconds k_longest_pause{20};

    explicit Backoff(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

    // Sleeps for the next pause (1 ms, doubling up to 20 ms), cut short at the
    // deadline. False, without sleeping, once the deadline has passed.
    bool pause() {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline_) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause_, deadline_ - now));
        pause_ = std::min(pause_ * 2, k_longest_pause);
        return true;
    }

private:
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds pause_ = k_first_pause;
};

}  // namespace vqs
