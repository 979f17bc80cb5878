// The text form of a socket address, parsed without the operating system: one
// parser for both backends, built and tested on every platform. The backends
// only turn its result into their native address structures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vqs::platform {

struct ParsedSocketAddress {
    bool v6 = false;
    // Network byte order: the first 4 bytes for IPv4, all 16 for IPv6.
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;  // IPv6 only: the numeric zone after '%'
};

// "a.b.c.d:port" (dotted decimal, four parts of at most 255, no leading
// zeros) or "[v6]:port" / "[v6%scope]:port" (a numeric scope). The port is
// decimal 0..65535 without a sign. Anything else, host names included, is
// none; so is any text holding a NUL.
std::optional<ParsedSocketAddress> parse_socket_address(std::string_view text);

// True when `text` parses as above, as the send path requires before connecting.
bool is_socket_address(std::string_view text);

}  // namespace vqs::platform
