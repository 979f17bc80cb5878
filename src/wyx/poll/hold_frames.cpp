// Frames whose sender could not be checked go to the hold, not the agent.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "common/spool/held.hpp"
#include "wyx/poll/endpoint.hpp"
#include "wyx/poll/render.hpp"

namespace vqs {
namespace {

std::string messages(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " message" : " messages");
}

// A failed warning must not undo what was stored.
void print_quietly(const std::string& line) {
    try {
        print_warning_line(line);
    } catch (...) {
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
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ReceivedFrame& frame = *(unverified + static_cast<std::ptrdiff_t>(i));
        if (stored && (*stored)[i]) {
            // Stored for good: the byte says so, to a sender still there.
            acknowledge(frame);
            ++held;
        } else {
            frame.connection.close();
        }
    }
    const std::uint64_t refused = texts.size() - held;
    frames.erase(unverified, frames.end());

    const auto now = WarningPace::Clock::now();
    if (held > 0) {
        if (const auto total = endpoint.reports.held.counted(now, held)) {
            print_quietly(
                "HELD:" + std::to_string(*total) +
                " message(s) from connections that closed before their owner could be checked "
                "(wyx held " +
                endpoint.id + ")");
        }
    }
    if (refused > 0) {
        if (const auto total = endpoint.reports.hold_refused.counted(now, refused)) {
            const std::string why =
                stored ? "the hold of " + endpoint.id + " is full"
                       : "the hold of " + endpoint.id + " failed: " + stored.error().message;
            print_quietly("HOLD_REFUSED:" + messages(*total) +
                          " from connections that closed before their owner could be checked "
                          "were not kept: " +
                          why + " (wyx held " + endpoint.id + ")");
        }
    }
}

}  // namespace vqs
