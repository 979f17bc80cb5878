// The Win32 backend's family.
#include "platform/system.hpp"

namespace vqs::platform {

OsFamily os_family() {
    return OsFamily::windows;
}

}  // namespace vqs::platform
