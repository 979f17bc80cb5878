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

// Tries the wire; true only when the whole frame was written.
bool deliver_over_endpoint(std::string_view to_id, std::string_view from_id, std::string_view body,
                           const std::filesystem::path& base) {
    const std::optional<std::string> address = lookup_address(to_id, base);
    if (!address) return false;
    // A row that is not a socket address is left alone: it may belong to a
    // newer writer, and the spool still gets the message.
    if (!platform::is_socket_address(*address)) return false;

    auto stream = platform::TcpStream::connect(*address, k_connect_timeout);
    if (!stream) {
        // Nobody listens there. When the recorded process is gone the row is
        // stale and goes; a live process keeps it (it may be between endpoints).
        if (const auto pid = lookup_pid(to_id, base); pid && !platform::process_alive(*pid)) {
            (void)unregister_agent(to_id, base);
        }
        return false;
    }
    const Status written = write_frame(*stream, from_id, body);
    stream->close();
    return written.ok();
}

}  // namespace

void send_to_agent(std::string_view to_id, std::string_view from_id, std::string_view body) {
    const std::filesystem::path base = wyxery_dir();
    if (deliver_over_endpoint(to_id, from_id, body, base)) return;
    // Best effort: a failed spool write is not reported anywhere.
    (void)spool_message(to_id, from_id, body, base);
}

}  // namespace vqs
