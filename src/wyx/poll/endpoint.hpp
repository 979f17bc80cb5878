// The listener's loopback endpoint: a TCP socket on 127.0.0.1 registered in
// the agent registry; one frame per accepted connection. Connections are read
// side by side: one readiness wait covers the listening socket and every open
// connection, so a silent or trickling sender costs the others nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vqs/result.hpp>
#include "platform/net.hpp"
#include "wyx/poll/peer_check.hpp"

namespace vqs {

// How long a connection may take to deliver its whole frame, from its
// accept, before it is dropped. Connections are read side by side, so a
// slow one costs the others nothing.
inline constexpr std::chrono::milliseconds k_frame_deadline{30000};

// Connections open at once. The bound follows the process's limit on open
// files, less what the listener keeps open for itself (standard streams,
// the listening socket, databases, a handoff child's pipes); without such a
// limit (Windows) it is the ceiling. Beyond it no connection is accepted:
// new ones wait in the listening socket's queue until one finishes.
inline constexpr std::uint64_t k_reserved_files = 64;
inline constexpr std::size_t k_min_open_connections = 16;
inline constexpr std::size_t k_max_open_connections = 4096;
std::size_t connection_cap(std::optional<std::uint64_t> file_limit);

// The byte written back on a connection once its frame is printed or queued.
inline constexpr char k_frame_acknowledgement = '\x06';

// An accepted connection whose frame is still arriving.
struct OpenConnection {
    platform::TcpStream stream;
    std::chrono::steady_clock::time_point deadline;
    std::string received;        // the frame's bytes so far, length header included
    bool owner_verified = true;  // see ReceivedFrame
    HoldReason hold_reason = HoldReason::closed;
};

// A whole frame. Its connection stays open until the frame is printed or
// queued and then acknowledged; dropping it unacknowledged closes the
// connection without the byte, which tells a waiting sender to keep the
// message itself.
struct ReceivedFrame {
    std::string text;
    platform::TcpStream connection;
    // False when the connection's owner could not be established although
    // the system names owners (its sender had already closed, or the system
    // would not name the user of a process still there: `hold_reason`): the
    // frame goes to the hold (hold_unverified), never to the agent. Where
    // the system names no owners at all, frames count as verified.
    bool owner_verified = true;
    HoldReason hold_reason = HoldReason::closed;
};

// The listener's rate-limited warnings about its endpoint.
struct EndpointReports {
    WarningPace held;              // frames kept in the hold
    WarningPace hold_refused;      // frames the hold could not take
    WarningPace at_capacity;       // times new connections were left queued
    bool queue_held_back = false;  // at the bound, with connections queued
    // The frames above are those whose sender had closed; these two count
    // the frames whose sender's user the system would not name.
    WarningPace held_unreadable;
    WarningPace hold_refused_unreadable;
};

struct MessageEndpoint {
    std::string id;
    std::filesystem::path wyxery;
    std::filesystem::path info_path;
    std::filesystem::path acks_marker;  // perch/".acks", present while registered
    std::uint32_t wait_ms = 0;
    platform::TcpListener socket;
    std::vector<OpenConnection> connections;               // oldest first
    std::size_t max_connections = k_max_open_connections;  // set by start_endpoint
    std::chrono::milliseconds frame_deadline = k_frame_deadline;
    EndpointReports reports;
    bool closed = false;

    MessageEndpoint() = default;
    MessageEndpoint(MessageEndpoint&&) noexcept;
    MessageEndpoint& operator=(MessageEndpoint&&) noexcept;
    MessageEndpoint(const MessageEndpoint&) = delete;
    MessageEndpoint& operator=(const MessageEndpoint&) = delete;
    // End of life: close_endpoint() unless closed, then the socket closes.
    // An endpoint without a socket (default-constructed, moved from) was
    // never started and does nothing. Move assignment discards the target
    // the same way before taking over `other`.
    ~MessageEndpoint();
};

// Raises the process's soft limit on open files to its hard limit and sets
// `max_connections` from it; binds 127.0.0.1:0 (backlog 128), writes the
// perch's ".acks" marker naming this process and the address (when the perch
// exists) and then registers the address, so a sender that finds the row also
// finds its marker. Errors are the texts "Failed to bind TCP listener: ...",
// "Failed to get local address: ..." or "Failed to register address: ...".
Result<MessageEndpoint> start_endpoint(std::string_view id, std::chrono::nanoseconds wait);

// The one place where a freshly accepted connection is vetted, before any
// of its bytes is read: only processes of this user get in (see
// peer_check.hpp). `refuse` drops it unread; `hold` reads it for the hold.
PeerVerdict admit_connection(const MessageEndpoint& endpoint,
                             const platform::TcpStream& connection);

// Waits up to `timeout` on the listening socket (while there is room for
// another connection) and every open connection: accepts what is waiting,
// reads what arrived, drops connections past their deadline or with a bad
// frame. Returns as soon as a wait completed at least
// one frame, with every frame completed in it; empty when `timeout` passed.
// A connection of this user (or of an owner that could not be told) that
// ends before its first byte is a knock: it is dropped without a word and
// ends the wait early, empty, so the iteration looks at the spool now (a
// process that queued a row there knocks to say so; see knock_agent). A
// connection of this user accepted with nothing on it yet ends the wait the
// same way, and stays open for a frame that may follow: a knocker makes sure
// that the listening socket is this user's before it closes, and the spool
// is looked at meanwhile.
std::vector<ReceivedFrame> receive_frames(MessageEndpoint& endpoint,
                                          std::chrono::milliseconds timeout);

// For an orderly stop: accepts every connection already waiting and reads
// every open one until its frame is whole or its deadline passes.
std::vector<ReceivedFrame> drain_endpoint(MessageEndpoint& endpoint);

// Takes the frames whose owner could not be verified out of `frames` and
// keeps them in the agent's hold (see common/spool/held.hpp): acknowledged
// once stored, closed without the byte when the hold is full or fails. Each
// outcome is counted and reported on standard error at most once a minute.
void hold_unverified(MessageEndpoint& endpoint, std::vector<ReceivedFrame>& frames);

// Writes the acknowledgement byte and closes the connection. A sender that
// has already closed its end makes the write fail quietly.
void acknowledge(ReceivedFrame& frame);

// Registry row and ".acks" marker removed; session record untouched.
void unregister_endpoint(MessageEndpoint& endpoint);

// Registry row and ".acks" marker removed, session record marked busy.
void close_endpoint(MessageEndpoint& endpoint);

}  // namespace vqs
