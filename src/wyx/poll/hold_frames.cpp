// Frames whose sender could not be checked go to the hold, not the agent.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "common/spool/held.hpp"
#include "wyx/poll/endpoint.hpp"
#include "wyx/poll/render.hpp"

namespace vqs {
namespace {

// A failed warning must not undo what was stored.
void print_quietly(const std::string& line) {
    try {
        print_warning_line(line);
    } catch (...) {
    }
}

// What became of the frames of one hold reason.
struct Outcome {
    std::uint64_t held = 0;
    std::uint64_t refused = 0;
};

// Each reason has its own lines, paced apart.
void report(std::string_view id, HoldReason reason, const Outcome& outcome, WarningPace& held_pace,
            WarningPace& refused_pace, std::string_view why) {
    const auto now = WarningPace::Clock::now();
    if (outcome.held > 0) {
        if (const auto total = held_pace.counted(now, outcome.held)) {
            print_quietly(held_warning(reason, *total, id));
        }
    }
    if (outcome.refused > 0) {
        if (const auto total = refused_pace.counted(now, outcome.refused)) {
            print_quietly(hold_refused_warning(reason, *total, id, why));
        }
    }
}

}  // namespace

void hold_unverified(MessageEndpoint& endpoint, std::vector<ReceivedFrame>& frames) {
    const auto unverified = std::stable_partition(
        frames.begin(), frames.end(), [](const ReceivedFrame& f) { return f.owner_verified; });
    if (unverified == frames.end()) return;
    std::vector<std::string_view> texts;
    texts.reserve(static_cast<std::size_t>(std::distance(unverified, frames.end())));
    for (auto it = unverified; it != frames.end(); ++it) texts.push_back(it->text);

    const auto stored = hold_frames(endpoint.id, endpoint.wyxery, texts);
    Outcome closed;
    Outcome unreadable;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ReceivedFrame& frame = *(unverified + static_cast<std::ptrdiff_t>(i));
        Outcome& outcome = frame.hold_reason == HoldReason::unreadable ? unreadable : closed;
        if (stored && (*stored)[i]) {
            // Stored for good: the byte says so, to a sender still there.
            acknowledge(frame);
            ++outcome.held;
        } else {
            frame.connection.close();
            ++outcome.refused;
        }
    }
    frames.erase(unverified, frames.end());

    const std::string why =
        stored ? "the hold of " + endpoint.id + " is full"
               : "the hold of " + endpoint.id + " failed: " + stored.error().message;
    EndpointReports& reports = endpoint.reports;
    report(endpoint.id, HoldReason::closed, closed, reports.held, reports.hold_refused, why);
    report(endpoint.id, HoldReason::unreadable, unreadable, reports.held_unreadable,
           reports.hold_refused_unreadable, why);
}

}  // namespace vqs
