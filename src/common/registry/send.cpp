// The send path: the recipient's registered endpoint first, its spool otherwise.
#include <vqs/send.hpp>

#include <string>

#include "common/bridge/address.hpp"
#include "common/bridge/store.hpp"
#include "common/registry/frame.hpp"
#include "common/registry/knock.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "platform/net.hpp"
#include "platform/peer_owner.hpp"
#include "platform/process.hpp"

namespace vqs {
namespace {

// After the frame: true once the acknowledgement byte arrived. A connection
// that ended without it (the listener died, or refused the connection) and
// a wait that ran out both keep the message: a listener still holding the
// connection may yet print it, but one that takes it only after this end
// has closed can no longer tell who sent it and refuses it unread. At least
// once, then.
bool acknowledged(platform::TcpStream& stream, std::chrono::milliseconds wait) {
    stream.set_read_deadline(std::chrono::steady_clock::now() + wait);
    char byte = 0;
    const auto got = stream.read_some(&byte, 1);
    return got && *got == 1;
}

// A row found dead goes, but only while it is still that row: a listener
// that has meanwhile registered in its place keeps its own.
void forget_dead_row(std::string_view to_id, const AgentEndpoint& row,
                     const std::filesystem::path& base) {
    if (row.pid) (void)unregister_agent_row(to_id, row.address, *row.pid, base);
}

// Whether the listening socket `stream` reached is this user's. A port
// freed by a listener that was killed (and not yet reaped, so its pid still
// counts as alive) can be bound by anyone; such a stranger gets nothing.
// Where the system names no owners at all (Wine) there is nothing to ask.
bool reached_this_user(const platform::TcpStream& stream) {
    return platform::connection_owners_hidden() ||
           platform::listener_owner(stream) == platform::PeerOwner::same_user;
}

// Tries the wire; true only when the whole frame was written (and, for a
// listener that acknowledges, not refused).
bool deliver_over_endpoint(std::string_view to_id, std::string_view from_id, std::string_view body,
                           const std::filesystem::path& base,
                           std::chrono::milliseconds acknowledgement_wait) {
    const std::optional<AgentEndpoint> row = lookup_agent(to_id, base);
    if (!row) return false;
    const std::string& address = row->address;
    // A row that is not a socket address is left alone: it may belong to a
    // newer writer, and the spool still gets the message.
    if (!platform::is_socket_address(address)) return false;
    if (row->pid && !platform::process_alive(*row->pid)) {
        forget_dead_row(to_id, *row, base);
        return false;
    }
    // Read before connecting: a listener removes it only after its socket
    // has closed, so a sender that saw no marker cannot reach one that
    // acknowledges. Only the marker of this row's listener counts.
    const bool waits_for_byte = row->pid && acknowledges_frames(to_id, base, *row->pid, address);

    auto stream = platform::TcpStream::connect(address, k_connect_timeout);
    if (!stream) {
        // Nobody listens there. When the recorded process is gone the row is
        // stale and goes; a live process keeps it (it may be between endpoints).
        if (row->pid && !platform::process_alive(*row->pid)) forget_dead_row(to_id, *row, base);
        return false;
    }
    if (!reached_this_user(*stream)) return false;
    if (!write_frame(*stream, from_id, body)) return false;
    return !waits_for_byte || acknowledged(*stream, acknowledgement_wait);
}

}  // namespace

Result<SendOutcome> send_message(std::string_view to_id, std::string_view from_id,
                                 std::string_view body,
                                 std::chrono::milliseconds acknowledgement_wait) {
    const auto remote = parse_address(to_id);
    if (!remote) return remote.error();
    if (*remote) {
        const std::filesystem::path dir = bridge_dir();
        const auto wake = commit_to_outbox(**remote, from_id, body, dir);
        if (!wake) return wake.error();
        // The bridge publishes while the commit goes to the disk; the
        // message counts as forwarded only once it is there.
        if (*wake) (void)knock_endpoint((*wake)->address, (*wake)->pid);
        if (Status flushed = flush_outbox(dir); !flushed) return flushed.error();
        return SendOutcome::forwarded;
    }
    const std::filesystem::path base = wyxery_dir();
    if (deliver_over_endpoint(to_id, from_id, body, base, acknowledgement_wait)) {
        return SendOutcome::delivered;
    }
    if (Status queued = spool_message(to_id, from_id, body, base); !queued) {
        return queued.error();
    }
    // A listener that registered since the endpoint was looked up (one just
    // starting) looks at its spool now rather than after its first wait.
    (void)knock_agent(to_id, base);
    return SendOutcome::queued;
}

std::string_view send_outcome_name(SendOutcome outcome) {
    switch (outcome) {
        case SendOutcome::delivered:
            return "delivered";
        case SendOutcome::queued:
            return "queued";
        case SendOutcome::forwarded:
            return "forwarded";
    }
    return "queued";
}

Status send_to_agent(std::string_view to_id, std::string_view from_id, std::string_view body,
                     std::chrono::milliseconds acknowledgement_wait) {
    Result<SendOutcome> sent = send_message(to_id, from_id, body, acknowledgement_wait);
    if (!sent) return sent.error();
    return {};
}

bool knock_agent(std::string_view id, const std::filesystem::path& base) {
    const std::optional<AgentEndpoint> row = lookup_agent(id, base);
    if (!row) return false;
    return knock_endpoint(row->address, row->pid);
}

bool knock_endpoint(std::string_view address, std::optional<std::uint32_t> pid) {
    // A listener that is not in its wait takes the connection as soon as it
    // is back there; one whose queue is full does not need the knock.
    constexpr std::chrono::milliseconds k_knock_connect_timeout{200};
    if (!platform::is_socket_address(address)) return false;
    if (pid && !platform::process_alive(*pid)) return false;
    auto stream = platform::TcpStream::connect(address, k_knock_connect_timeout);
    if (!stream || !reached_this_user(*stream)) return false;
    // Closed without a byte: the listener reads the end of the stream first.
    stream->close();
    return true;
}

bool endpoint_answers(std::string_view address) {
    auto stream = platform::TcpStream::connect(address, k_connect_timeout);
    if (!stream || !reached_this_user(*stream)) return false;
    // No frame: the end of the stream at once, and this end held open until
    // the listener closes its own, so that the listener still finds this
    // user behind the connection when it looks, and drops it quietly.
    if (stream->shutdown_write()) {
        stream->set_read_deadline(std::chrono::steady_clock::now() + k_connect_timeout);
        char byte = 0;
        while (true) {
            const auto got = stream->read_some(&byte, 1);
            if (!got || *got == 0) break;
        }
    }
    return true;
}

}  // namespace vqs
