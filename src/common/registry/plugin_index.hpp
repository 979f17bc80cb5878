// Finding the installed listener executable through the host application's
// plugin index (~/.claude/plugins/installed_plugins.json).
#pragma once

#include <filesystem>
#include <optional>

namespace vqs {

// "wyx.exe" on Windows, "wyx" elsewhere.
const char* listener_executable_name();

std::optional<std::filesystem::path> find_installed_listener();

// The installed executable when it exists and is not the running one.
std::optional<std::filesystem::path> handoff_available();

// True when both paths name the same file (equal, or equal once canonical).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vqs
