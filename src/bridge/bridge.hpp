// `wyx bridge`: carries messages between the homes of one user on several
// machines through a NATS server with JetStream. Messages for "agent@host"
// wait in the home's outbox (common/bridge/store.hpp) until the server has
// acknowledged them; messages for this host are handed to the local agents
// through the ordinary send path and acknowledged to the server only after
// that. This header names no type of the NATS client. run_bridge has three
// bodies, one per program: the bridge itself (bridge.cpp, in wyx-bridge), the
// one that runs wyx-bridge in its place (launcher.cpp, in wyx), and in builds
// without the client (VQS_BRIDGE off) the stub that says so.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // The command line as given, without the program's name: what the
    // program that runs the bridge in a process of its own is started with.
    std::vector<std::string> command_line;
};

// False in builds without the NATS client.
bool bridge_available();

// The program that runs the bridge, beside wyx: only its process loads the
// NATS client and the TLS libraries it brings, so that a listener or a send
// (which never speak to a NATS server) start and idle without them.
inline constexpr const char* k_bridge_program_name = "wyx-bridge";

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
