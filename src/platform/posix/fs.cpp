// File-system calls on POSIX: open/read/write with O_CLOEXEC, rename(2),
// fsync, stat's nanosecond mtime, mkdir 0700, files 0600 created without
// following links, owners and modes read with lstat, and flock(2) lock
// files.
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/posix/error.hpp"
#include "support/backoff.hpp"
#include "support/text.hpp"

namespace vqs::platform {
namespace {

using posix::from_errno;

std::string describe(std::string_view action, const std::filesystem::path& path) {
    return std::string(action) + " " + path_to_utf8(path);
}

int open_retrying(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Closes on scope exit; close errors are not reported (the data paths that
// care call fsync first).
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Files below the home hold private state: owner-only whatever the umask.
constexpr mode_t k_file_mode = 0600;

Status write_all_and_close(Descriptor& fd, const std::filesystem::path& path,
                           std::string_view data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return from_errno(describe("write", path), errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0 && errno != EINTR) {
        return from_errno(describe("close", path), errno);
    }
    return {};
}

bool is_existing_directory(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

EntryOwner owner_of(const struct stat& info) {
    if (info.st_uid == ::geteuid()) return EntryOwner::self;
    if (info.st_uid == 0) return EntryOwner::system;
    return EntryOwner::other;
}

Error foreign(const std::filesystem::path& path) {
    return Error(ErrorKind::permission_denied,
                 describe("refusing to use", path) + ", which belongs to another user");
}

// A directory on the way to one this process creates: an existing one must
// be this user's or root's, and so must a link in its place (a link of
// another user could lead anywhere).
Status trusted_on_the_way(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return from_errno(describe("stat", path), errno);
    if (owner_of(info) == EntryOwner::other) return foreign(path);
    if (S_ISLNK(info.st_mode) && !is_existing_directory(path)) {
        return Error(ErrorKind::already_exists,
                     describe("create directory", path) + ": a link that leads to no directory");
    }
    if (!S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode)) {
        return from_errno(describe("create directory", path), EEXIST);
    }
    return {};
}

}  // namespace

std::optional<FileTime> last_write_time(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    const std::int64_t seconds = info.st_mtim.tv_sec;
    return FileTime{seconds * 1'000'000'000 + info.st_mtim.tv_nsec};
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return from_errno(describe("stat", path), errno);
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    Descriptor fd(open_retrying(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return from_errno(describe("open", path), errno);

    std::string data;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
        data.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return from_errno(describe("read", path), errno);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

Status write_file(const std::filesystem::path& path, std::string_view data) {
    Descriptor fd(open_retrying(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, k_file_mode));
    if (fd.get() < 0) return from_errno(describe("open", path), errno);
    // Truncated only once it is known to be this user's file.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return from_errno(describe("stat", path), errno);
    if (info.st_uid != ::geteuid()) return foreign(path);
    if (::ftruncate(fd.get(), 0) != 0) return from_errno(describe("truncate", path), errno);
    return write_all_and_close(fd, path, data);
}

Status create_new_file(const std::filesystem::path& path, std::string_view data) {
    Descriptor fd(
        open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, k_file_mode));
    if (fd.get() < 0) return from_errno(describe("create", path), errno);
    return write_all_and_close(fd, path, data);
}

Status ensure_private_file(const std::filesystem::path& path) {
    // An existing file is never opened: closing a descriptor drops every
    // lock this process holds on the file, the locks of its open SQLite
    // connections included, and another process would then take itself for
    // the last user of the database and remove the write-ahead log under
    // them. A file made here is new, so nobody holds a lock on it yet.
    Descriptor fd(
        open_retrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, k_file_mode));
    if (fd.get() >= 0) return {};
    const int error = errno;
    if (error == EEXIST) {
        // O_EXCL does not follow a link either: a link is what exists.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return from_errno(describe("stat", path), errno);
        if (S_ISLNK(info.st_mode)) {
            return Error(ErrorKind::invalid_data, describe("refusing to follow the link at", path));
        }
        if (info.st_uid != ::geteuid()) return foreign(path);
        return {};
    }
    if (error == ELOOP) {
        return Error(ErrorKind::invalid_data, describe("refusing to follow the link at", path));
    }
    return from_errno(describe("open", path), error);
}

Result<EntryFacts> entry_facts(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return EntryFacts{};
        return from_errno(describe("stat", path), errno);
    }
    EntryFacts facts;
    facts.kind = S_ISDIR(info.st_mode)   ? EntryKind::directory
                 : S_ISLNK(info.st_mode) ? EntryKind::link
                                         : EntryKind::other;
    facts.owner = owner_of(info);
    facts.writable_by_others = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    facts.open_to_others = (info.st_mode & 077) != 0;
    facts.sticky = (info.st_mode & S_ISVTX) != 0;
    facts.identity = {static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
    return facts;
}

std::uint32_t set_creation_mask(std::uint32_t mask) {
    return static_cast<std::uint32_t>(::umask(static_cast<mode_t>(mask)));
}

Status restrict_to_owner(const std::filesystem::path& path) {
    // Opened without following a link, and its owner read from the open
    // directory: the mode changed is that of the directory examined.
    Descriptor fd(open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        // A link gives ELOOP, or ENOTDIR where O_DIRECTORY is looked at first.
        struct stat info {};
        if ((error == ELOOP || error == ENOTDIR) && ::lstat(path.c_str(), &info) == 0 &&
            S_ISLNK(info.st_mode)) {
            return Error(ErrorKind::permission_denied,
                         describe("refusing to follow the link at", path));
        }
        return from_errno(describe("open", path), error);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return from_errno(describe("stat", path), errno);
    if (info.st_uid != ::geteuid()) return foreign(path);
    if (::fchmod(fd.get(), 0700) != 0) return from_errno(describe("chmod", path), errno);
    return {};
}

std::string long_path_text(const std::filesystem::path& path) {
    return path_to_utf8(path);
}

Result<std::string> access_rules_text(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return from_errno(describe("stat", path), errno);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "uid=" + std::to_string(info.st_uid) + " mode=" + mode;
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return from_errno("rename " + path_to_utf8(from) + " to " + path_to_utf8(to), errno);
    }
    return {};
}

Status flush_file(const std::filesystem::path& path) {
    Descriptor fd(open_retrying(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return from_errno(describe("open", path), errno);
    int rc = 0;
    do {
        rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return from_errno(describe("flush", path), errno);
    return {};
}

Status create_private_directories(const std::filesystem::path& path) {
    if (path.empty()) return Error(ErrorKind::invalid_input, "cannot create an empty path");
    {
        // The common case, a directory of this user already there: one look.
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
            info.st_uid == ::geteuid()) {
            return {};
        }
    }

    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        if (part.empty() || part == current.root_path()) continue;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        const int error = errno;
        // EEXIST also covers a directory made by a concurrent caller; it is
        // only a failure when the thing in the way is not a directory.
        if (error != EEXIST) return from_errno(describe("create directory", current), error);
        if (auto trusted = trusted_on_the_way(current); !trusted) return trusted;
    }
    return {};
}

struct FileLock::Impl {
    int fd = -1;
    ~Impl() {
        // Closing the descriptor releases the flock on its open file description.
        if (fd >= 0) ::close(fd);
    }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file,
                                   std::chrono::milliseconds timeout) {
    // Each acquire opens its own descriptor: flock locks belong to the open
    // file description, so two FileLocks in one process exclude each other too.
    auto impl = std::make_unique<Impl>();
    constexpr int k_flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    impl->fd = open_retrying(lock_file, k_flags, k_file_mode);
    if (impl->fd < 0 && errno == ELOOP) {
        // A link planted in the lock file's place: removed (unlink never
        // follows it), then the real file is created exclusively.
        if (::unlink(lock_file.c_str()) == 0 || errno == ENOENT) {
            impl->fd = open_retrying(lock_file, k_flags | O_EXCL, k_file_mode);
            // Another locker may have made it in between: open that one.
            if (impl->fd < 0 && errno == EEXIST) {
                impl->fd = open_retrying(lock_file, k_flags, k_file_mode);
            }
        }
    }
    if (impl->fd < 0) return from_errno(describe("open lock file", lock_file), errno);

    Backoff backoff(std::chrono::steady_clock::now() + timeout);
    while (true) {
        if (::flock(impl->fd, LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(impl));
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) return from_errno(describe("lock", lock_file), error);
        // flock has no timed wait: poll.
        if (!backoff.pause()) {
            return Error(ErrorKind::timed_out,
                         "timed out waiting for the lock on " + path_to_utf8(lock_file));
        }
    }
}

}  // namespace vqs::platform
