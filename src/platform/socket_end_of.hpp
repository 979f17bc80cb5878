// A socket address the system filled in (getsockname, getpeername), turned
// into a SocketEnd. Both backends share it: BSD sockets and Winsock declare
// the same structures, so each backend includes its own socket headers
// before this one.
#pragma once

#include <cstring>
#include <optional>

#include "platform/net.hpp"

namespace vqs::platform::detail {

inline std::optional<SocketEnd> socket_end_of(const sockaddr_storage& storage) {
    SocketEnd end;
    if (storage.ss_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &storage, sizeof v4);
        std::memcpy(end.address.data(), &v4.sin_addr, 4);
        end.port = ntohs(v4.sin_port);
        return end;
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &storage, sizeof v6);
        end.v6 = true;
        std::memcpy(end.address.data(), &v6.sin6_addr, 16);
        end.port = ntohs(v6.sin6_port);
        return end;
    }
    return std::nullopt;
}

}  // namespace vqs::platform::detail
