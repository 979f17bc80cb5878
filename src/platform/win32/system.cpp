// The Win32 backend's family.
#include "platform/system.hpp"

#include <windows.h>

#include "platform/win32/win32_support.hpp"

namespace vqs::platform {

// Answers which system family this backend serves and what the machine is called.
OsFamily os_family() {
    return OsFamily::windows;
}

std::optional<std::string> host_name() {
    wchar_t buffer[256] = {};
    DWORD size = 256;
    if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buffer, &size) || size == 0) {
        return std::nullopt;
    }
    // On success `size` excludes the terminating null; a name that is not valid UTF-16 gives
    // nullopt.
    return win32::narrow_strict(std::wstring_view(buffer, size));
}

}  // namespace vqs::platform
