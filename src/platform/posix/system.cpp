// The POSIX backend's family.
#include "platform/system.hpp"

#include <unistd.h>

#include <cstring>

namespace vqs::platform {

OsFamily os_family() {
    return OsFamily::posix;
}

std::optional<std::string> host_name() {
    char buffer[256] = {};
    // One byte is held back from the call, so the zeroed last byte ends the string even when a
    // long name is cut without a terminator.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    const std::size_t length = std::strlen(buffer);
    if (length == 0) return std::nullopt;
    return std::string(buffer, length);
}

}  // namespace vqs::platform
