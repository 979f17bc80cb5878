// `wyx bridge`: carries messages between the homes of one user on several
// machines through a NATS server with JetStream. Messages for "agent@host"
// wait in the home's outbox (common/bridge/store.hpp) until the server has
// acknowledged them; messages for this host are handed to the local agents
// through the ordinary send path and acknowledged to the server only after
// that. This header names no type of the NATS client: builds without it
// (VQS_BRIDGE off) compile the stub that says so.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vqs/result.hpp>

namespace vqs {

struct BridgeOptions {
    std::string nats_url;
    std::optional<std::string> host;  // default: the machine's host name, up to its first dot
    std::optional<std::string> creds_file;
    std::optional<std::string> nkey_file;
    std::optional<std::string> user;
    std::optional<std::string> password_file;
    std::optional<std::string> tls_ca;
    // The check of local agent ids (the command line's): a message for an id
    // it refuses is never handed to the send path.
    std::function<Status(std::string_view)> accept_agent_id;
};

// False in builds without the NATS client.
bool bridge_available();

// Runs the bridge in the foreground until a console stop event (SIGINT,
// SIGTERM...). Status lines on standard error, one per change of state.
// Returns the exit status: 0 after a stop, 1 when the bridge cannot run
// (credentials refused, the home's store unusable), 2 for unusable options
// (and in builds without the NATS client).
int run_bridge(const BridgeOptions& options);

// The subject and key layout, shared with tests and tools:
// messages go to "vqs.<to host>.<from host>.<agent token>" in the stream
// "VQS"; host H's bridge reads them through the durable consumer "vqs-H"
// filtered on "vqs.H.>"; presence is the bucket "vqs-presence" with keys
// "<host>.<agent token>".
inline constexpr std::string_view k_stream_name = "VQS";
inline constexpr std::string_view k_presence_bucket = "vqs-presence";

}  // namespace vqs
