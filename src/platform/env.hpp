// Environment variables: read, set, remove and list, as UTF-8 text; and the
// per-user data directory they name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vqs/result.hpp>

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

// The per-user directory for application data, as this system's convention
// names it: on Windows LOCALAPPDATA, else USERPROFILE\AppData\Local; on POSIX
// XDG_DATA_HOME, else $HOME/.local/share. A first variable that is empty or
// not valid Unicode counts as unset; an empty second one is accepted and
// gives a relative path. Nothing is created. Fails (ErrorKind::not_found)
// with "LOCALAPPDATA or USERPROFILE must be set on Windows" or "XDG_DATA_HOME
// or HOME must be set" when neither variable is there.
Result<std::filesystem::path> default_data_home();

// The system's temporary directory as the system names it, whether or not
// it exists yet: TMPDIR, TMP, TEMP or TEMPDIR (the first set and not
// empty), else "/tmp" on POSIX; GetTempPathW on Windows.
std::filesystem::path system_temp_directory();

}  // namespace vqs::platform
