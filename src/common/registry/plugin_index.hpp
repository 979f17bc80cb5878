// Finding the installed listener executable through the host application's
// plugin index (~/.claude/plugins/installed_plugins.json).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vqs {

// "wyx.exe" on Windows, "wyx" elsewhere.
const char* listener_executable_name();

std::optional<std::filesystem::path> find_installed_listener();

// The installed executable when it exists and is known to be another file
// than the running one; none also when either file's identity cannot be read.
std::optional<std::filesystem::path> handoff_available();

// What the last reading of the plugin index gave, with the file's path,
// last-write time and size then: a caller that asks again and again (the
// listener, once per loop iteration) reads and parses the index only when
// one of them changed.
struct PluginIndexCache {
    struct Key {
        std::filesystem::path index;
        std::int64_t modified = 0;
        std::uintmax_t size = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    std::optional<Key> key;
    std::optional<std::filesystem::path> install_path;
    // The index's path and the home text it was built from (none: not
    // built yet).
    struct IndexPath {
        std::optional<std::string> home;
        std::optional<std::filesystem::path> path;
    };
    std::optional<IndexPath> index;
};

// handoff_available() through `cache`. The executable's existence and the
// comparison with the running executable are checked afresh on every call.
std::optional<std::filesystem::path> handoff_available(PluginIndexCache& cache);

// True when both paths name the same file: equal paths, or equal identities
// as the file system reports them (so letter case, separators, short names
// and links do not matter). False when either cannot be opened.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vqs
