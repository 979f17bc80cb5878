// Which family of operating systems this build's platform layer serves.
#pragma once

namespace vqs::platform {

enum class OsFamily { posix, windows };

// Product code asks the platform layer its specific question instead
// (default_data_home, local_to_epoch, executable_suffix, ...); this answer
// is for tests whose expectations differ between the two families.
OsFamily os_family();

}  // namespace vqs::platform
