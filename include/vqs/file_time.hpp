// A file's last-write time, as the pulse file's readers are given it.
#pragma once

#include <cstdint>

namespace vqs::platform {

// A file's last-write time at the full resolution the file system reports
// (nanoseconds on POSIX, 100-ns FILETIME ticks on Windows). Only equality is
// meaningful across calls; `ticks` is printable for trace lines.
struct FileTime {
    std::int64_t ticks = 0;
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

}  // namespace vqs::platform
