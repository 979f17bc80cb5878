// The hold: frames whose sender could not be checked, kept beside the spool
// until the user lets them through (`wyx held --release`) or discards them.
// A frame reaches the listener's agent only from a process of the agent's
// own user. A sender that writes its frame and closes at once is gone
// before the listener can ask who it was; such frames are neither printed
// nor queued but kept here, in the perch's "held.db" (owner-only), apart from
// the spool and its format. The hold is bounded; beyond the bounds a frame
// is refused. Every operation opens the database afresh on the calling
// thread and closes it before returning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <vqs/result.hpp>
#include "common/sqlite/sqlite.hpp"

namespace vqs {

// What one agent's hold keeps at most: messages, and bytes of frame text.
inline constexpr std::int64_t k_held_max_messages = 1000;
inline constexpr std::int64_t k_held_max_bytes = std::int64_t{64} * 1024 * 1024;

struct HeldMessage {
    std::int64_t id = 0;
    std::string from_id;  // the frame's reply address; empty when it had none
    std::string body;
    std::int64_t received_at = 0;  // seconds since the Unix epoch
    std::int64_t size = 0;         // bytes of the frame's text
    friend bool operator==(const HeldMessage&, const HeldMessage&) = default;
};

// base/id/"held.db": perch created when missing, the file owner-only; WAL,
// the store's busy timeout, table created.
Result<sqlite::Database> open_held(std::string_view id, const std::filesystem::path& base);

// Keeps frame texts (reply header included, as received), in order, in one
// transaction. A text that would take the hold past either bound is
// refused; later, smaller ones may still fit. Gives, per text, whether it
// is stored: true only once the transaction committed.
Result<std::vector<bool>> hold_frames(std::string_view id, const std::filesystem::path& base,
                                      const std::vector<std::string_view>& texts);

// The held messages, oldest first. Reads only.
Result<std::vector<HeldMessage>> list_held(std::string_view id, const std::filesystem::path& base);

// Queues every held message in the agent's spool as if it had just arrived,
// then removes them from the hold. The spool's commit comes first: a crash or
// a failure in between leaves them held as well as queued, so a later
// release queues them again (delivered twice, never lost). The hold stays
// locked throughout, so two releases never queue the same messages. Gives
// the number queued.
Result<std::size_t> release_held(std::string_view id, const std::filesystem::path& base);

// Discards every held message; gives how many.
Result<std::size_t> drop_held(std::string_view id, const std::filesystem::path& base);

// How much of a held text a listing shows, in code points.
inline constexpr std::size_t k_held_start_length = 60;

// What a listing shows of a held text: its first k_held_start_length code
// points, with "..." when it goes on. A held text is not known to come from
// this user, and whoever reads the listing may be the agent.
std::string held_start(std::string_view body);

}  // namespace vqs
