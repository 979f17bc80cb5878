// The POSIX backend's family.
#include "platform/system.hpp"

namespace vqs::platform {

OsFamily os_family() {
    return OsFamily::posix;
}

}  // namespace vqs::platform
