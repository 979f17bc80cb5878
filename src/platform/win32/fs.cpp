// File-system calls on Win32. Files are opened with full sharing wherever
// possible: Windows refuses a rename over a file that another handle holds
// open without FILE_SHARE_DELETE, and the pulse file is read by several
// processes while one of them replaces it.
#include "platform/fs.hpp"

#include <windows.h>
// After windows.h, which it builds on.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/win32_support.hpp"
#include "support/backoff.hpp"
#include "support/text.hpp"

namespace vqs::platform {
namespace {

using win32::from_win32;
using win32::UniqueHandle;
using win32::wide_path;

constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A virus scanner or indexer may hold the target for a moment; a rename over
// it then fails with one of these and succeeds shortly after.
bool transient_rename_error(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}

// "<action> <path>": the context of an error, worded as on POSIX.
std::string describe(std::string_view action, const std::filesystem::path& path) {
    return std::string(action) + " " + path_to_utf8(path);
}

// Writes all of `data` to an open file, in pieces of at most 1 GiB.
Status write_all(HANDLE file, const std::filesystem::path& path, std::string_view data) {
    while (!data.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(file, data.data(), want, &wrote, nullptr)) {
            return from_win32(describe("write", path), ::GetLastError());
        }
        data.remove_prefix(wrote);
    }
    return {};
}

// One piece of this process's token (TokenUser or TokenOwner) in its own
// buffer; empty when it cannot be read.
std::vector<unsigned char> token_part(TOKEN_INFORMATION_CLASS part) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    UniqueHandle token(raw);
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), part, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), part, buffer.data(), size, &size)) return {};
    return buffer;
}

bool is_token_sid(PSID owner, TOKEN_INFORMATION_CLASS part) {
    const std::vector<unsigned char> buffer = token_part(part);
    if (buffer.empty()) return false;
    PSID sid = part == TokenUser ? reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid
                                 : reinterpret_cast<const TOKEN_OWNER*>(buffer.data())->Owner;
    return ::IsValidSid(sid) && ::EqualSid(owner, sid);
}

// The service that owns the system's own folders (C:\\ and C:\\Windows
// among them) counts as the system too.
bool is_trusted_installer(PSID owner) {
    PSID trusted = nullptr;
    if (!::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                  &trusted)) {
        return false;
    }
    const bool same = ::EqualSid(owner, trusted) != FALSE;
    ::LocalFree(trusted);
    return same;
}

// The owner of an open file or directory, as EntryOwner: the token's user
// or default owner is `self`; SYSTEM and the Administrators group are the
// system; an owner that cannot be read counts as another user. With it,
// what the access list grants to anybody else (everything, when it cannot
// be read).
void read_security(HANDLE file, EntryFacts& facts) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    facts.owner = EntryOwner::other;
    facts.writable_by_others = facts.open_to_others = true;
    facts.sticky = false;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    if (owner != nullptr && ::IsValidSid(owner)) {
        if (is_token_sid(owner, TokenUser) || is_token_sid(owner, TokenOwner)) {
            facts.owner = EntryOwner::self;
        } else if (::IsWellKnownSid(owner, WinLocalSystemSid) ||
                   ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                   is_trusted_installer(owner)) {
            facts.owner = EntryOwner::system;
        }
    }
    const win32::AccessByOthers others = win32::access_by_others(descriptor, owner);
    facts.writable_by_others = others.write;
    facts.open_to_others = others.any;
    // What others may add to the directory they may not take away or rename
    // (C:\ lets every user make folders, not remove another's): as sticky.
    // Wine shows /tmp (mode 1777) as open to every change, its sticky bit
    // left out, and Linux keeps enforcing that bit: a directory others may
    // write into counts as sticky there, or no home below /tmp would pass.
    facts.sticky = others.write && (!others.remove || win32::under_wine());
    ::LocalFree(descriptor);
}

// The identity of an open file: its 128-bit id (FILE_ID_INFO, Windows 8
// and later; what ReFS needs) or, where the file system gives none, the
// 64-bit index `info` holds. One file system answers one way for all its
// files, so two identities of one volume are always of the same form.
FileIdentity identity_of(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info) {
    FILE_ID_INFO id{};
    if (::GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
        std::uint64_t halves[2] = {};
        static_assert(sizeof halves == sizeof id.FileId.Identifier);
        std::memcpy(halves, id.FileId.Identifier, sizeof halves);
        return FileIdentity{id.VolumeSerialNumber, halves[0], halves[1]};
    }
    return FileIdentity{
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, 0};
}

}  // namespace

std::optional<FileTime> last_write_time(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide_path(path).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    ULARGE_INTEGER ticks;
    ticks.LowPart = data.ftLastWriteTime.dwLowDateTime;
    ticks.HighPart = data.ftLastWriteTime.dwHighDateTime;
    return FileTime{static_cast<std::int64_t>(ticks.QuadPart)};
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
    // No data access: a file that another process holds open, or one that is
    // running as a program, can still be asked. Backup semantics open a
    // directory as well.
    UniqueHandle file(::CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES, k_share_all,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return from_win32(describe("open", path), ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        return from_win32(describe("GetFileInformationByHandle", path), ::GetLastError());
    }
    return identity_of(file.get(), info);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueHandle file(::CreateFileW(wide_path(path).c_str(), GENERIC_READ, k_share_all, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return from_win32(describe("open", path), ::GetLastError());
    std::string data;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
        data.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    // Read until end of file rather than trusting the size: the file may grow.
    char chunk[64 * 1024];
    while (true) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), chunk, sizeof(chunk), &got, nullptr)) {
            return from_win32(describe("read", path), ::GetLastError());
        }
        if (got == 0) break;
        data.append(chunk, got);
    }
    return data;
}

Status write_file(const std::filesystem::path& path, std::string_view data) {
    // A new file is owner-only; an existing one keeps its access list.
    win32::PrivateSecurity security(false);
    if (!security.ok()) return security.error();
    UniqueHandle file(::CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, k_share_all,
                                    security.attributes(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    if (!file) return from_win32(describe("open", path), ::GetLastError());
    return write_all(file.get(), path, data);
}

Status create_new_file(const std::filesystem::path& path, std::string_view data) {
    // CREATE_NEW fails on any existing name, a link included.
    win32::PrivateSecurity security(false);
    if (!security.ok()) return security.error();
    UniqueHandle file(::CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, k_share_all,
                                    security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    if (!file) return from_win32(describe("create", path), ::GetLastError());
    return write_all(file.get(), path, data);
}

Status ensure_private_file(const std::filesystem::path& path) {
    // Created owner-only; an existing file keeps its access list.
    win32::PrivateSecurity security(false);
    if (!security.ok()) return security.error();
    UniqueHandle file(::CreateFileW(wide_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    k_share_all, security.attributes(), OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return from_win32(describe("open", path), ::GetLastError());
    return {};
}

Result<EntryFacts> entry_facts(const std::filesystem::path& path) {
    // The entry itself, a link or junction included: not followed.
    UniqueHandle file(::CreateFileW(
        wide_path(path).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, k_share_all, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
            code == ERROR_INVALID_NAME || code == ERROR_DIRECTORY) {
            return EntryFacts{};
        }
        return from_win32(describe("open", path), code);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        return from_win32(describe("GetFileInformationByHandle", path), ::GetLastError());
    }
    EntryFacts facts;
    const DWORD attributes = info.dwFileAttributes;
    facts.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? EntryKind::link
                 : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? EntryKind::directory
                                                                  : EntryKind::other;
    read_security(file.get(), facts);
    facts.identity = identity_of(file.get(), info);
    return facts;
}

std::uint32_t set_creation_mask(std::uint32_t) {
    return 0;
}

Status restrict_to_owner(const std::filesystem::path& path) {
    // Opened without following a link, and its owner read from the open
    // directory: the list replaced is that of the directory examined.
    UniqueHandle file(
        ::CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
                      k_share_all, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return from_win32(describe("open", path), ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        return from_win32(describe("GetFileInformationByHandle", path), ::GetLastError());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Error(ErrorKind::permission_denied,
                     describe("refusing to follow the link at", path));
    }
    EntryFacts facts;
    read_security(file.get(), facts);
    if (facts.owner != EntryOwner::self) {
        return Error(ErrorKind::permission_denied,
                     describe("refusing to change", path) + ", which belongs to another user");
    }
    win32::PrivateSecurity security(true);
    if (!security.ok()) return security.error();
    const DWORD code = ::SetSecurityInfo(
        file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, security.dacl(), nullptr);
    if (code != ERROR_SUCCESS) return from_win32(describe("SetSecurityInfo", path), code);
    return {};
}

std::string long_path_text(const std::filesystem::path& path) {
    return win32::narrow(wide_path(path));
}

Result<std::string> access_rules_text(const std::filesystem::path& path) {
    UniqueHandle file(
        ::CreateFileW(wide_path(path).c_str(), READ_CONTROL, k_share_all, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return from_win32(describe("open", path), ::GetLastError());
    constexpr SECURITY_INFORMATION k_parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT, k_parts, nullptr, nullptr, nullptr,
                                   nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return from_win32(describe("GetSecurityInfo", path), code);
    LPWSTR text = nullptr;
    const BOOL converted = ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, k_parts, &text, nullptr);
    code = ::GetLastError();
    ::LocalFree(descriptor);
    if (!converted) return from_win32(describe("describe the access list of", path), code);
    std::string result = win32::narrow(text);
    ::LocalFree(text);
    return result;
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    constexpr int k_attempts = 20;
    constexpr auto k_pause = std::chrono::milliseconds(50);
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        if (::MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        code = ::GetLastError();
        if (!transient_rename_error(code)) break;
        std::this_thread::sleep_for(k_pause);
    }
    return from_win32("rename " + path_to_utf8(from) + " to " + path_to_utf8(to), code);
}

Status flush_file(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(wide_path(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // NTFS journals directory entries itself; there is no directory flush to ask for.
        return {};
    }
    // FlushFileBuffers needs write access on the handle.
    UniqueHandle file(::CreateFileW(wide_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    k_share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    if (!file) return from_win32(describe("open", path), ::GetLastError());
    if (!::FlushFileBuffers(file.get())) {
        return from_win32(describe("flush", path), ::GetLastError());
    }
    return {};
}

Status create_private_directories(const std::filesystem::path& path) {
    // Each missing directory from the top down is made owner-only (its list
    // protected, and passed on to what is made below it); existing ones
    // keep theirs.
    win32::PrivateSecurity security(true);
    if (!security.ok()) return security.error();
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec) return from_error_code(describe("create directory", path), ec);
    full = full.lexically_normal();
    std::filesystem::path current;
    for (const auto& part : full) {
        current /= part;
        if (part.empty() || current == full.root_path() || current == full.root_name()) continue;
        const std::wstring wide = wide_path(current);
        const DWORD attributes = ::GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            // A file in the way, as CreateDirectoryW would report it.
            return from_win32(describe("create directory", path), ERROR_ALREADY_EXISTS);
        }
        if (!::CreateDirectoryW(wide.c_str(), security.attributes())) {
            const DWORD code = ::GetLastError();
            // Made by someone else in the meantime: fine when it is a directory.
            const DWORD now = ::GetFileAttributesW(wide.c_str());
            if (code == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES &&
                (now & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                continue;
            }
            return from_win32(describe("create directory", path), code);
        }
    }
    return {};
}

struct FileLock::Impl {
    UniqueHandle file;
    OVERLAPPED region{};
    ~Impl() {
        if (file) ::UnlockFileEx(file.get(), 0, 1, 0, &region);
    }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file,
                                   std::chrono::milliseconds timeout) {
    auto impl = std::make_unique<Impl>();
    win32::PrivateSecurity security(false);
    if (!security.ok()) return security.error();
    impl->file.reset(::CreateFileW(wide_path(lock_file).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   k_share_all, security.attributes(), OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!impl->file) return from_win32(describe("open lock file", lock_file), ::GetLastError());
    // Byte-range locks on Windows are mandatory: the locked byte lies far past
    // any content, so the lock never gets in the way of reading the file.
    impl->region.Offset = 0;
    impl->region.OffsetHigh = 0x100;
    // Each acquire has its own handle, so threads of one process exclude each
    // other as well. Polled: a blocking LockFileEx cannot be given a timeout.
    Backoff backoff(std::chrono::steady_clock::now() + timeout);
    while (true) {
        if (::LockFileEx(impl->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                         1, 0, &impl->region)) {
            return FileLock(std::move(impl));
        }
        const DWORD code = ::GetLastError();
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
            impl->file.reset();
            return from_win32(describe("lock", lock_file), code);
        }
        if (!backoff.pause()) {
            impl->file.reset();
            return Error(ErrorKind::timed_out,
                         "timed out waiting for the lock on " + path_to_utf8(lock_file));
        }
    }
}

}  // namespace vqs::platform
