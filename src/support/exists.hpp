// Asking whether a path exists without an exception.
#pragma once

#include <filesystem>
#include <system_error>

namespace vqs {

// True when something exists at `path`; false when nothing does or when that
// cannot be told (permission, I/O error), which callers treat alike.
inline bool exists_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace vqs
