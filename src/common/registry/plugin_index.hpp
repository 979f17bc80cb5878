// Finding the installed listener executable through the host application's
// plugin index (~/.claude/plugins/installed_plugins.json).
#pragma once

#include <filesystem>
#include <optional>

namespace vqs {

// "wyx.exe" on Windows, "wyx" elsewhere.
const char* listener_executable_name();

std::optional<std::filesystem::path> find_installed_listener();

// The installed executable when it exists and is known to be another file
// than the running one; none also when either file's identity cannot be read.
std::optional<std::filesystem::path> handoff_available();

// True when both paths name the same file: equal paths, or equal identities
// as the file system reports them (so letter case, separators, short names
// and links do not matter). False when either cannot be opened.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vqs
