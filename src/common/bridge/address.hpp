// Addresses of agents on other machines: "agent@host". A bridge carries
// messages for such addresses (see bridge/bridge.hpp); a bare id names an
// agent of this machine, as always.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vqs/result.hpp>

namespace vqs {

struct RemoteAddress {
    std::string agent;
    std::string host;
    friend bool operator==(const RemoteAddress&, const RemoteAddress&) = default;
};

// Host names as bridges are given them: 1 to 64 ASCII letters, digits, '-'
// and '_' (they are one token of a message subject and of a key).
bool is_host_name(std::string_view host);

// The one parse of an address. An id without '@' is local: none. Otherwise
// the text after the last '@' is the host and the text before it the agent;
// an empty agent or a host that is no host name fails
// (ErrorKind::invalid_input, the message saying why).
Result<std::optional<RemoteAddress>> parse_address(std::string_view id);

// "agent@host".
std::string address_text(const RemoteAddress& address);

// An id or a host as one token of a subject or key: ASCII letters, digits,
// '-' and '_' as they are, every other byte as "=XX" (upper-case hex).
// Different texts give different tokens.
std::string subject_token(std::string_view text);

}  // namespace vqs
