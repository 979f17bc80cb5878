// Processes: own id, liveness probe, process table, running a program with
// captured output, the running executable's path, and spawning a child that
// inherits only the standard streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vqs/result.hpp>
#include "platform/fs.hpp"

namespace vqs::platform {

std::uint32_t current_pid();

// True when this process runs with the system's full rights (effective uid
// 0 on POSIX); false on Windows.
bool is_superuser();

// For tests that need a process of another user: switches this whole
// process to `uid` and `gid` for good, without supplementary groups (needs
// is_superuser). Windows: ErrorKind::invalid_input, nothing changes.
Status become_user(std::uint32_t uid, std::uint32_t gid);

// ".exe" on Windows, "" elsewhere: the suffix of executable file names.
const char* executable_suffix();

// Raises this process's soft limit on open files to its hard limit (never
// lowers it) and gives the soft limit in force afterwards; a limit that
// cannot be raised stays as it was. Windows counts no sockets against such
// a limit: none there.
std::optional<std::uint64_t> raise_open_file_limit();

// True when a process with this id exists: OpenProcess with
// PROCESS_QUERY_LIMITED_INFORMATION succeeds on Windows; kill(pid, 0)
// succeeds or fails with EPERM on POSIX. pid 0 is never alive.
bool process_alive(std::uint32_t pid);

// True while the process has not ended: like process_alive, except that on
// Linux a process that has ended but is not yet reaped by its parent (state
// Z or X in /proc/<pid>/stat) counts as ended. Windows: process_alive.
bool process_running(std::uint32_t pid);

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::string exe_name;  // executable file name only, UTF-8 (lossy)
};

// A snapshot of all processes (/proc on Linux; CreateToolhelp32Snapshot with
// Process32FirstW/Process32NextW on Windows); none when it cannot be taken.
std::optional<std::vector<ProcessEntry>> process_snapshot();

// The snapshot read from a directory laid out like Linux's /proc (the same
// walk process_snapshot does there): entries that vanish or cannot be read
// whole are skipped, the walk itself never fails once the directory opens.
// None on Windows, which has no such directory.
std::optional<std::vector<ProcessEntry>> process_snapshot_from(const std::filesystem::path& table);

struct CapturedRun {
    int exit_code = 0;
    std::string output;  // everything the program wrote to standard output
};

// Runs `program` with `args`, standard input and error on the null device,
// standard output captured, no console window on Windows (CREATE_NO_WINDOW).
// A program named without a folder is looked for in the directories of PATH
// only, never in the current directory or the executable's folder (Windows
// appends ".exe" and skips relative entries). Waits without a time limit.
// None when it cannot start.
std::optional<CapturedRun> run_captured(const std::string& program,
                                        const std::vector<std::string>& args);

// The path of the running executable (GetModuleFileNameW; /proc/self/exe).
Result<std::filesystem::path> executable_path();

// The identity of the running executable's file (see file_identity). On
// Linux it is read through /proc/self/exe, which still reaches the file after
// it was replaced or removed; on Windows, from executable_path().
Result<FileIdentity> executable_identity();

// Starts `executable` with `args` (not including the program name) and
// exactly the environment `env`, inheriting only standard input, output and
// error, and waits for it. Returns its exit code (a child killed by signal N
// gives 128 + N on POSIX; Windows' still-active 259 gives -1). The error's
// message is the text the handoff prints (e.g. "CreateProcessW failed (err=2)").
Result<int> spawn_and_wait(const std::filesystem::path& executable,
                           const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env);

// Replaces the running program with `executable` (args not including the
// program name), keeping the process, its environment, its standard streams
// and its pid (execv). Returns only on failure. Windows has no such call:
// there it always fails.
Status replace_program(const std::filesystem::path& executable,
                       const std::vector<std::string>& args);

}  // namespace vqs::platform
