// Which family of operating systems this build's platform layer serves.
#pragma once

#include <optional>
#include <string>

namespace vqs::platform {

enum class OsFamily { posix, windows };

// Product code asks the platform layer its specific question instead
// (default_data_home, local_to_epoch, executable_suffix, ...); this answer
// is for tests whose expectations differ between the two families.
OsFamily os_family();

// The machine's host name as the system knows it (on Windows its DNS host
// name); none when the system gives none.
std::optional<std::string> host_name();

}  // namespace vqs::platform
