// The send path: the recipient's registered endpoint first, its spool otherwise.
#include "common/registry/send.hpp"

#include <string>

#include "common/registry/frame.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "platform/net.hpp"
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
        (void)unregister_agent(to_id, base);
        return false;
    }
    // Read before connecting: a listener removes it only after its socket
    // has closed, so a sender that saw no marker cannot reach one that acknowledges.
    const bool waits_for_byte = acknowledges_frames(to_id, base);

    auto stream = platform::TcpStream::connect(address, k_connect_timeout);
    if (!stream) {
        // Nobody listens there. When the recorded process is gone the row is
        // stale and goes; a live process keeps it (it may be between endpoints).
        if (const auto pid = lookup_pid(to_id, base); pid && !platform::process_alive(*pid)) {
            (void)unregister_agent(to_id, base);
        }
        return false;
    }
    if (!write_frame(*stream, from_id, body)) return false;
    return !waits_for_byte || acknowledged(*stream, acknowledgement_wait);
}

}  // namespace

Status send_to_agent(std::string_view to_id, std::string_view from_id, std::string_view body,
                     std::chrono::milliseconds acknowledgement_wait) {
    const std::filesystem::path base = wyxery_dir();
    if (deliver_over_endpoint(to_id, from_id, body, base, acknowledgement_wait)) return {};
    return spool_message(to_id, from_id, body, base);
}

}  // namespace vqs
