// The listener's loopback endpoint and its registry row.
#include "wyx/poll/endpoint.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "common/registry/frame.hpp"
#include "common/registry/registry.hpp"
#include "common/wyxery/home.hpp"
#include "common/wyxery/session_record.hpp"
#include "platform/process.hpp"
#include "support/exists.hpp"
#include "wyx/poll/peer_check.hpp"
#include "wyx/poll/render.hpp"

namespace vqs {
namespace {

// Whole milliseconds of `wait`, truncated; out-of-range values are clamped so
// a huge wait still means "long" rather than wrapping to a short one.
std::uint32_t to_wait_ms(std::chrono::nanoseconds wait) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    if (ms <= 0) return 0;
    if (ms > std::numeric_limits<std::uint32_t>::max()) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(ms);
}

// Only a started endpoint has a row to remove. A default-constructed one
// (a listener's slot before start-up) has no socket and empty paths; closing
// it would open a registry relative to the working directory.
bool owns_registration(const MessageEndpoint& endpoint) {
    return !endpoint.closed && static_cast<bool>(endpoint.socket);
}

using Clock = std::chrono::steady_clock;

// Milliseconds until `t`, rounded up so a wait never wakes just before it.
int millis_until(Clock::time_point t) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

enum class ReadState { open, whole, dropped, knock };

// Reads what the connection has for its frame without waiting, never past
// the frame's end (one frame per connection). A connection ended before its
// first byte is a knock.
ReadState read_available(OpenConnection& connection) {
    std::array<char, 65536> buffer;
    while (true) {
        const auto missing = frame_bytes_missing(connection.received);
        if (!missing) return ReadState::dropped;
        if (*missing == 0) return ReadState::whole;
        const auto got =
            connection.stream.read_some(buffer.data(), std::min(*missing, buffer.size()));
        if (!got) {
            return got.error().kind == ErrorKind::would_block ? ReadState::open
                                                              : ReadState::dropped;
        }
        if (*got == 0) {  // ended before the frame did
            return connection.received.empty() ? ReadState::knock : ReadState::dropped;
        }
        connection.received.append(buffer.data(), *got);
    }
}

// Reads one connection; a whole frame moves to `frames`, a knock sets
// `knocked`. False when the connection is finished with (whole, dropped or
// a knock), true while it stays open.
bool serve(OpenConnection& connection, std::vector<ReceivedFrame>& frames, bool& knocked) {
    switch (read_available(connection)) {
        case ReadState::open:
            return true;
        case ReadState::whole:
            if (auto text = frame_text_of(connection.received)) {
                frames.push_back({std::move(*text), std::move(connection.stream),
                                  connection.owner_verified, connection.hold_reason});
            }
            return false;
        case ReadState::knock:
            knocked = true;
            return false;
        case ReadState::dropped:
            return false;
    }
    return false;
}

void drop_finished(MessageEndpoint& endpoint, const std::vector<bool>& finished) {
    std::size_t i = 0;
    std::erase_if(endpoint.connections, [&](const OpenConnection&) { return finished[i++]; });
}

void drop_expired(MessageEndpoint& endpoint) {
    const auto now = Clock::now();
    std::erase_if(endpoint.connections, [&](const OpenConnection& c) { return c.deadline <= now; });
}

// Reads the connections a readiness wait found readable.
void serve_ready(MessageEndpoint& endpoint, const std::vector<std::size_t>& ready,
                 std::vector<ReceivedFrame>& frames, bool& knocked) {
    if (ready.empty()) return;
    std::vector<bool> finished(endpoint.connections.size(), false);
    for (const std::size_t index : ready) {
        if (index < finished.size()) {
            finished[index] = !serve(endpoint.connections[index], frames, knocked);
        }
    }
    drop_finished(endpoint, finished);
}

bool has_room(const MessageEndpoint& endpoint) {
    return endpoint.connections.size() < endpoint.max_connections;
}

// Said when the bound of open connections keeps a waiting connection in
// the queue: nothing is lost, but senders wait. Counted once per stretch at
// the bound.
void report_at_capacity(MessageEndpoint& endpoint) {
    if (has_room(endpoint)) {
        endpoint.reports.queue_held_back = false;
        return;
    }
    if (endpoint.reports.queue_held_back) return;
    const auto waiting = endpoint.socket.wait_readable(0);
    if (!waiting || !*waiting) return;
    endpoint.reports.queue_held_back = true;
    const auto total = endpoint.reports.at_capacity.counted(Clock::now());
    if (!total) return;
    try {
        print_warning_line("FULL:" + endpoint.id + " " + std::to_string(endpoint.max_connections) +
                           " connections open, the most this process can serve; new ones wait "
                           "in the queue (" +
                           std::to_string(*total) + (*total == 1 ? " time" : " times") + ")");
    } catch (...) {
    }
}

enum class QueueState { empty, more, no_room };

// Accepts what waits in the listening socket's queue while there is room
// for it (at most one bound's worth per call, so a flood of connections
// cannot keep it here) and reads each at once: a sender usually has its
// frame written before the accept. A connection beyond the bound is left
// in the queue, unaccepted, until an open one finishes.
QueueState accept_waiting(MessageEndpoint& endpoint, std::vector<ReceivedFrame>& frames,
                          bool& knocked) {
    for (std::size_t n = 0; n < endpoint.max_connections; ++n) {
        if (!has_room(endpoint)) {
            report_at_capacity(endpoint);
            return QueueState::no_room;
        }
        auto accepted = endpoint.socket.try_accept();
        if (!accepted || !accepted->has_value()) return QueueState::empty;
        const PeerVerdict verdict = admit_connection(endpoint, **accepted);
        if (verdict == PeerVerdict::refuse) continue;
        const auto held = hold_reason(verdict);
        OpenConnection connection{std::move(**accepted),
                                  Clock::now() + endpoint.frame_deadline,
                                  {},
                                  !held,
                                  held.value_or(HoldReason::closed)};
        if (!serve(connection, frames, knocked)) continue;
        // This user's connection with nothing on it yet: a knock whose
        // sender is still making sure of this end before it closes, or a
        // sender about to write its frame. Either way the spool is looked
        // at now rather than once the knock ends; the connection stays open
        // for its frame.
        if (connection.owner_verified && connection.received.empty()) knocked = true;
        endpoint.connections.push_back(std::move(connection));
    }
    return QueueState::more;
}

std::vector<const platform::TcpStream*> open_streams(const MessageEndpoint& endpoint) {
    std::vector<const platform::TcpStream*> streams;
    streams.reserve(endpoint.connections.size());
    for (const auto& c : endpoint.connections) streams.push_back(&c.stream);
    return streams;
}

Clock::time_point earliest_deadline(const MessageEndpoint& endpoint, Clock::time_point until) {
    for (const auto& c : endpoint.connections) until = std::min(until, c.deadline);
    return until;
}

// By the path recorded at start: removing it must not create a home that
// has meanwhile gone.
void remove_acks_marker(const MessageEndpoint& endpoint) {
    std::error_code ignored;
    std::filesystem::remove(endpoint.acks_marker, ignored);
}

}  // namespace

MessageEndpoint::MessageEndpoint(MessageEndpoint&& other) noexcept
    : id(std::move(other.id)),
      wyxery(std::move(other.wyxery)),
      info_path(std::move(other.info_path)),
      acks_marker(std::move(other.acks_marker)),
      wait_ms(other.wait_ms),
      socket(std::move(other.socket)),
      connections(std::move(other.connections)),
      max_connections(other.max_connections),
      frame_deadline(other.frame_deadline),
      reports(other.reports),
      closed(other.closed) {
    // The moved-from shell owns nothing: its end of life must not touch the
    // registry row or the session record that now belong to this endpoint.
    other.closed = true;
}

MessageEndpoint& MessageEndpoint::operator=(MessageEndpoint&& other) noexcept {
    if (this == &other) return *this;
    // Replacing a live endpoint discards it, with the same steps as its end of life.
    if (owns_registration(*this)) {
        try {
            close_endpoint(*this);
        } catch (...) {
        }
    }
    connections.clear();
    socket.close();
    id = std::move(other.id);
    wyxery = std::move(other.wyxery);
    info_path = std::move(other.info_path);
    acks_marker = std::move(other.acks_marker);
    wait_ms = other.wait_ms;
    socket = std::move(other.socket);
    connections = std::move(other.connections);
    max_connections = other.max_connections;
    frame_deadline = other.frame_deadline;
    reports = other.reports;
    closed = other.closed;
    other.closed = true;
    return *this;
}

MessageEndpoint::~MessageEndpoint() {
    if (owns_registration(*this)) {
        // A destructor must not throw; the closing steps are best effort anyway.
        try {
            close_endpoint(*this);
        } catch (...) {
        }
    }
    socket.close();
}

Result<MessageEndpoint> start_endpoint(std::string_view id, std::chrono::nanoseconds wait) {
    MessageEndpoint endpoint;
    endpoint.closed = true;  // nothing to undo until the row is registered
    endpoint.id = std::string(id);
    endpoint.wyxery = wyxery_dir();
    endpoint.info_path = info_json_path(id);
    endpoint.acks_marker = acks_path(id);
    endpoint.wait_ms = to_wait_ms(wait);
    // Each open connection is a file: the more the process may open, the
    // more senders are read side by side.
    endpoint.max_connections = connection_cap(platform::raise_open_file_limit());

    auto listener = platform::TcpListener::bind("127.0.0.1:0", 128);
    if (!listener) return Error("Failed to bind TCP listener: " + listener.error().message);
    endpoint.socket = std::move(*listener);

    auto local = endpoint.socket.local_address();
    if (!local) return Error("Failed to get local address: " + local.error().message);

    // Senders that see the marker wait for the byte each frame gets once
    // printed or queued; without it they write and close at once. It comes
    // before the row: a sender that finds the row and then misses the marker
    // would close before its connection is taken, and a connection whose
    // sender has gone can no longer be vetted, so it is refused unread. It
    // names this listener (pid and address): a sender waits only when it
    // matches the row it read, so a marker some earlier listener left behind
    // makes nobody wait for a byte that will never come.
    // A perch that cannot take it (a full disk) fails the registration:
    // registered without it, every sender would write, close and report
    // success for a frame nobody could vet.
    if (auto marked = replace_home_file(endpoint.acks_marker,
                                        acks_marker_text(platform::current_pid(), *local));
        !marked && exists_quietly(endpoint.acks_marker.parent_path())) {
        remove_acks_marker(endpoint);
        return Error(
            "Failed to register address: the acknowledgement marker could not be "
            "written: " +
            marked.error().message);
    }
    if (auto s = register_agent(endpoint.id, *local, endpoint.wyxery); !s) {
        remove_acks_marker(endpoint);
        return Error("Failed to register address: " + s.error().message);
    }
    endpoint.closed = false;
    return endpoint;
}

std::size_t connection_cap(std::optional<std::uint64_t> file_limit) {
    if (!file_limit) return k_max_open_connections;
    if (*file_limit <= k_reserved_files + k_min_open_connections) return k_min_open_connections;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(*file_limit - k_reserved_files, k_max_open_connections));
}

PeerVerdict admit_connection(const MessageEndpoint& /*endpoint*/,
                             const platform::TcpStream& connection) {
    return admit_peer(connection);
}

std::vector<ReceivedFrame> receive_frames(MessageEndpoint& endpoint,
                                          std::chrono::milliseconds timeout) {
    std::vector<ReceivedFrame> frames;
    bool knocked = false;
    const auto until = Clock::now() + timeout;
    while (true) {
        const auto wake = earliest_deadline(endpoint, until);
        // At the bound the listening socket is not watched: what waits there
        // stays queued until an open connection finishes.
        report_at_capacity(endpoint);
        const platform::TcpListener* listening = has_room(endpoint) ? &endpoint.socket : nullptr;
        const auto ready =
            platform::wait_readable(listening, open_streams(endpoint), millis_until(wake));
        if (!ready) return frames;
        serve_ready(endpoint, ready->streams, frames, knocked);
        if (ready->listener) accept_waiting(endpoint, frames, knocked);
        // Only after reading: bytes that arrived in time are not lost to a
        // listener that was itself slow to look.
        drop_expired(endpoint);
        if (!frames.empty() || knocked || Clock::now() >= until) return frames;
    }
}

std::vector<ReceivedFrame> drain_endpoint(MessageEndpoint& endpoint) {
    std::vector<ReceivedFrame> frames;
    bool knocked = false;  // a stop has no use for it
    if (!endpoint.socket) return frames;
    // Everything queued: a bound's worth per pass, until the queue is
    // empty; at the bound the open connections are served first, to make room.
    bool queued = true;
    while (true) {
        if (queued && has_room(endpoint)) {
            queued = accept_waiting(endpoint, frames, knocked) != QueueState::empty;
            continue;
        }
        if (endpoint.connections.empty()) break;
        const auto wake = earliest_deadline(endpoint, endpoint.connections.front().deadline);
        const auto ready =
            platform::wait_readable(nullptr, open_streams(endpoint), millis_until(wake));
        if (!ready) {
            endpoint.connections.clear();
            break;
        }
        serve_ready(endpoint, ready->streams, frames, knocked);
        drop_expired(endpoint);
    }
    return frames;
}

void acknowledge(ReceivedFrame& frame) {
    if (frame.connection) (void)frame.connection.write_some(&k_frame_acknowledgement, 1);
    frame.connection.close();
}

void unregister_endpoint(MessageEndpoint& endpoint) {
    (void)unregister_agent(endpoint.id, endpoint.wyxery);
    remove_acks_marker(endpoint);
    endpoint.closed = true;
}

void close_endpoint(MessageEndpoint& endpoint) {
    (void)unregister_agent(endpoint.id, endpoint.wyxery);
    remove_acks_marker(endpoint);
    mark_session_busy(endpoint.info_path);
    endpoint.closed = true;
}

}  // namespace vqs
