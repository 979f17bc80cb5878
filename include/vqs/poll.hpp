// run_poll: the listener's start-up and poll loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vqs {

struct PollOptions {
    std::string wyx_id;
    std::string mode = "msg";
    bool force = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t interval_ms = 500;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> pulse_after_secs;
    bool exit_after_delivery = false;
};

// Runs a listener until it stops and returns the exit status its process
// should end with: 0 for every orderly stop, 1 for a duplicate listener or
// an endpoint failure, the handoff's codes after a handoff. Throws
// FatalError for the unrecoverable errors (home, perch, ready, info.json,
// clock); it never ends the process itself.
int run_poll(const PollOptions& options);

}  // namespace vqs
