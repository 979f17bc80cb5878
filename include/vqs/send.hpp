// The send path: deliver over the recipient's registered endpoint, or fall
// back to its spool. Nothing is lost and nothing is printed.
#pragma once

#include <chrono>
#include <string_view>

#include <vqs/result.hpp>

namespace vqs {

inline constexpr std::chrono::milliseconds k_connect_timeout{2000};

// How long a sender waits for a listener's acknowledgement byte: generous,
// since the listener may be in the middle of an iteration. A spool held
// past its busy timeout costs a listener two busy timeouts (5 seconds each:
// its batch, then one message on its own) before it prints the message
// instead and acknowledges it; the wait covers both with room to spare.
inline constexpr std::chrono::milliseconds k_acknowledgement_wait{15000};

// A registry row whose process is gone is dead before any connect (its port
// may belong to another listener by now): the row goes (only while it is
// still the row found dead) and the message is queued. A port whose
// listening socket is not this user's gets nothing, not even the frame's
// first byte: the message is queued. When the recipient's perch holds the
// ".acks" marker naming the row's pid and address, the sender
// waits up to `acknowledgement_wait` for the byte after its frame, holding
// its end open (the listener asks the system who owns a connection, and a
// closed end has no owner). A connection that ends without the byte, or a
// wait that runs out, queues the message: at least once.
// Fails only when the message went nowhere: neither written over the
// endpoint nor stored in the recipient's spool (the spool's error). Prints
// nothing.
Status send_to_agent(std::string_view to_id, std::string_view from_id, std::string_view body,
                     std::chrono::milliseconds acknowledgement_wait = k_acknowledgement_wait);

// Where a sent message went.
enum class SendOutcome {
    delivered,  // handed to the recipient's listener over its endpoint
    queued,     // stored in the recipient's spool
    forwarded,  // an "agent@host" address: committed to the bridge's outbox
};

// "delivered", "queued" or "forwarded": the outcome as tools report it.
std::string_view send_outcome_name(SendOutcome outcome);

// send_to_agent that also says where the message went, for callers that
// report it (the command line, tools that speak for an agent). An id of the
// form "agent@host" (common/bridge/address.hpp) names an agent on another
// machine: the message is committed to the outbox in the home, which a
// bridge carries over (success only after that commit); an "@" with no
// valid host after it fails with ErrorKind::invalid_input.
Result<SendOutcome> send_message(
    std::string_view to_id, std::string_view from_id, std::string_view body,
    std::chrono::milliseconds acknowledgement_wait = k_acknowledgement_wait);

// True when a listener of this user answers on `address`: a connection is
// made within the connect timeout and its listening socket is this user's
// (or the system names no owners). The connection carries no frame: it is
// ended at once and held until the listener closes it (bounded by the
// connect timeout), which costs the listener one quiet drop.
bool endpoint_answers(std::string_view address);

}  // namespace vqs
