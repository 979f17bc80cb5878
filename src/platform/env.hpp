// Environment variables: read, set, remove and list, as UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace vqs::platform {

// The value of `name` when the variable is set and its value is valid
// Unicode (UTF-8 on POSIX, UTF-16 on Windows, returned as UTF-8); otherwise
// none. A variable set to the empty text gives an empty string.
std::optional<std::string> get_env(std::string_view name);

// Sets or replaces a variable for this process (and children started later).
Status set_env(std::string_view name, std::string_view value);

// Removes a variable; removing a missing one succeeds.
Status unset_env(std::string_view name);

// Every variable of this process, in the order the system lists them. Each
// entry is split at the first '=' after its first character, so Windows'
// per-drive names ("=C:") are kept; an entry without such '=' is skipped.
// Values that are not valid Unicode are converted lossily (U+FFFD).
std::vector<std::pair<std::string, std::string>> environment();

}  // namespace vqs::platform
