// File-system calls whose behaviour differs between systems: whole-file
// reads and writes, atomic replacement, flushing, last-write times, file
// identities, owner-only directories and a cross-process lock file. Everything else uses
// std::filesystem directly.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vqs/file_time.hpp>
#include <vqs/result.hpp>

namespace vqs::platform {

// Last-write time of `path` (FileTime, in <vqs/file_time.hpp>), following links; none when it
// cannot be read.
std::optional<FileTime> last_write_time(const std::filesystem::path& path);

// Which file a name leads to, as the file system reports it: the device and
// inode on POSIX; on Windows the volume serial number and the 128-bit file
// id (FILE_ID_INFO; ReFS ids do not fit in 64 bits), or the 64-bit file
// index where the file system cannot give one. Two names with equal
// identities lead to the same file, whatever their letter case, separators,
// short forms or links.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t file_high = 0;  // the upper half of a 128-bit id; 0 elsewhere
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file (or directory) at `path`, following links (stat;
// on Windows the file is opened with full sharing and no data access, and
// its FILE_ID_INFO asked, GetFileInformationByHandle where there is none). Fails when it cannot be
// opened.
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// Reads the whole file as bytes. On Windows the file is opened with
// FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, so a reader never
// blocks a concurrent rename over the file. Missing file: ErrorKind::not_found.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `data` with one call sequence. A
// new file is owner-only (0600 on POSIX; on Windows the user's and SYSTEM's
// alone, an existing one keeps its access list). On POSIX a link at `path` is not followed
// (ELOOP) and a file of another user is neither truncated nor written
// (ErrorKind::permission_denied).
Status write_file(const std::filesystem::path& path, std::string_view data);

// Creates `path` as a new file holding `data`, owner-only (0600 on POSIX),
// never through a link: anything already there, a link included, fails
// with ErrorKind::already_exists (O_CREAT | O_EXCL | O_NOFOLLOW; CREATE_NEW
// on Windows).
Status create_new_file(const std::filesystem::path& path, std::string_view data);

// Makes sure a file exists at `path` without changing one that does: a
// missing one is created empty and owner-only (0600 on POSIX). A link at
// `path` is not followed: ErrorKind::invalid_data. On POSIX an existing file
// is not even opened, so a database this process has open keeps its locks,
// and one that another user owns is refused: ErrorKind::permission_denied.
Status ensure_private_file(const std::filesystem::path& path);

// What a name holds, looked at without following a link at the name itself
// (lstat; on Windows the entry is opened with FILE_FLAG_OPEN_REPARSE_POINT,
// so a symbolic link or a junction reports as a link). Links on the way to
// the name are followed as usual.
enum class EntryKind {
    missing,    // nothing has the name (or the way to it does not lead there)
    directory,  //
    link,       // a symbolic link (or a Windows reparse point)
    other,      // a regular file or anything else
};
// Who owns an entry: `self` is the owner this process gives the files it
// creates (the effective user on POSIX; on Windows the token's user or its
// default owner, the Administrators group for an elevated token); `system`
// is root on POSIX, SYSTEM or the Administrators group on Windows; `other`
// is anybody else, an owner that cannot be read included.
enum class EntryOwner { self, system, other };
struct EntryFacts {
    EntryKind kind = EntryKind::missing;
    EntryOwner owner = EntryOwner::other;
    // POSIX mode bits: group or others may write, may use at all, and the
    // sticky bit (only an entry's owner may remove or rename what it holds).
    // On Windows read from the access list, for anybody but the owner, this
    // user, SYSTEM, the Administrators group and TrustedInstaller: may add,
    // write, delete or rename, or change the list or owner; may do anything
    // at all; and `sticky` when others may add to a directory but neither
    // delete nor rename what it holds (as C:\ lets every user make folders).
    bool writable_by_others = false;
    bool open_to_others = false;
    bool sticky = false;
    FileIdentity identity;
};
// The facts of the entry at `path`; kind `missing` when nothing is there.
// Fails when the entry exists but cannot be examined.
Result<EntryFacts> entry_facts(const std::filesystem::path& path);

// Sets this process's file-mode creation mask (umask) and returns the one
// before; Windows has none (0, nothing changes). Tests use it to check
// modes under an open mask.
std::uint32_t set_creation_mask(std::uint32_t mask);

// Closes an existing directory of this user to group and others (mode 0700
// on POSIX; on Windows a protected access list granting the user and SYSTEM
// full control, passed on to what is created below). A link at `path` is not followed and
// a directory of another user is left as it is: both fail with
// ErrorKind::permission_denied.
Status restrict_to_owner(const std::filesystem::path& path);

// `path` as UTF-8 text that the system's file calls take at any length,
// for libraries that open files by name themselves (SQLite): on Windows a
// long path (MAX_PATH - 12 characters or more) is made absolute and given
// the "\\?\" form, as every call here does; elsewhere the path's text.
std::string long_path_text(const std::filesystem::path& path);

// Who owns `path` and who may do what with it, in the system's own words,
// the entry itself looked at (a link at the name is not followed): on
// POSIX "uid=<owner> mode=<octal permission bits>"; on Windows the owner
// and access list as SDDL text, "O:<owner SID>D:<flags>(<entry>)...".
// For diagnostics and tests.
Result<std::string> access_rules_text(const std::filesystem::path& path);

// Renames `from` to `to`, atomically replacing an existing `to` (rename(2);
// MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows, retried briefly
// while another process holds `to` open without delete sharing).
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens `path` for reading and asks the file system to flush it to stable
// storage (fsync; FlushFileBuffers on Windows).
Status flush_file(const std::filesystem::path& path);

// Creates `path` and all missing parents. Directories created here are
// owner only: mode 0700 on POSIX; on Windows a protected access list
// granting the user and SYSTEM full control, passed on to every file and
// directory created below them. Existing ones are left as they are; on
// POSIX one on the way owned by neither this user nor root, or a link of such a
// user, fails with ErrorKind::permission_denied. An existing directory is
// success.
Status create_private_directories(const std::filesystem::path& path);

// An exclusive lock on a lock file, shared across threads and processes
// (flock(2) on its own open file description on POSIX; LockFileEx on
// Windows). Released by the destructor. The lock file is created when
// missing (owner-only) and never deleted; a link found in its place is
// removed and a real file created, never opened through.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    explicit operator bool() const { return impl_ != nullptr; }

    // Waits up to `timeout` for the lock; ErrorKind::timed_out when another
    // holder kept it that long.
    static Result<FileLock> acquire(const std::filesystem::path& lock_file,
                                    std::chrono::milliseconds timeout);

    struct Impl;

private:
    explicit FileLock(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vqs::platform
