// `wyx mcp`: a Model Context Protocol server on a pair of streams, one
// JSON-RPC 2.0 message per line. Nothing but protocol goes to the output
// stream; diagnostics go to their own stream.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/framing.hpp"
#include "mcp/tools.hpp"

namespace vqs::mcp {

// The protocol versions served, newest first; an initialize asking for
// another one is answered with the newest.
inline constexpr std::string_view k_latest_protocol_version = "2025-11-25";
inline constexpr std::string_view k_previous_protocol_version = "2025-06-18";

struct ServeOptions {
    // The agent the server speaks for: the default sender of messages and
    // owner of alarms.
    std::optional<std::string> as;
    std::size_t max_message_bytes = k_max_message_bytes;
};

// One client's session: the answer to each line it sends.
class Session {
public:
    explicit Session(ServeOptions options);

    // The response line to `line` (without its end), or none for a
    // notification, a response, or a blank line. Never throws.
    std::optional<std::string> handle(std::string_view line);

    // The response line to a line longer than the bound.
    std::string refuse_oversized() const;

private:
    Json dispatch(const Json& id, const std::string& method, const Json& params);
    Json initialize(const Json& id, const Json& params);
    Json call_tool(const Json& id, const Json& params);

    ServeOptions options_;
    ToolContext context_;
};

// Serves `in` until it ends. Exit statuses as `wyx` has them: 0 at the end
// of the input, 1 when the output cannot be written, 2 for an --as that is
// no listener id.
int serve(std::istream& in, std::ostream& out, std::ostream& diagnostics,
          const ServeOptions& options);

}  // namespace vqs::mcp
