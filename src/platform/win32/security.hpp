// Owner-only access lists and the reading of one, for the Win32 backend's
// files and directories; and the wide form of a path that may be longer
// than MAX_PATH. Never included outside this folder.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <vqs/result.hpp>

namespace vqs::platform::win32 {

// The path as the wide-character calls take it: a long absolute one
// (MAX_PATH - 12 characters or more, the limit of CreateDirectoryW) gets the
// "\\?\" prefix ("\\?\UNC\" for a share), which lifts the limit but also
// every normalisation, so it is made absolute and normalised first. Shorter
// paths and ones that already carry a prefix pass unchanged.
std::wstring wide_path(const std::filesystem::path& path);

// A security descriptor for what the tools create: owned by the token's
// user, with a protected access list (nothing inherited from the folder
// above) granting full control to the user and to SYSTEM and nobody else.
// For a directory the two entries are inherited by everything created
// below it, SQLite's journals included. Neither copyable nor movable: the
// descriptor points into the object.
class PrivateSecurity {
public:
    explicit PrivateSecurity(bool directory);
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    // False when the token or the list could not be built; `error` says why.
    bool ok() const { return attributes_.lpSecurityDescriptor != nullptr; }
    const Error& error() const { return error_; }
    SECURITY_ATTRIBUTES* attributes() { return ok() ? &attributes_ : nullptr; }
    PACL dacl() { return reinterpret_cast<PACL>(acl_.data()); }
    PSID owner() { return user_.data(); }

private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> system_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    Error error_{ErrorKind::other, ""};
};

// What an entry's access list grants to anybody but its owner, this user,
// SYSTEM, the Administrators group and TrustedInstaller. Allowed entries
// only (a denying entry is not subtracted) and only those that apply to
// the entry itself; no list at all grants everything to everybody.
struct AccessByOthers {
    bool write = false;   // add or write data, add subdirectories, delete or
                          // rename the entry or what it holds, change its
                          // access list or owner
    bool any = false;     // any of those, or read, list or traverse
    bool remove = false;  // delete or rename what a directory holds
                          // (FILE_DELETE_CHILD) or take the directory over
};
AccessByOthers access_by_others(PSECURITY_DESCRIPTOR descriptor, PSID owner);

// True under Wine, which makes access lists up from Unix modes and leaves
// the sticky bit out: /tmp looks like a directory any user may empty.
bool under_wine();

// This process's token user SID, as bytes; empty when it cannot be read.
std::vector<unsigned char> token_user_sid();

}  // namespace vqs::platform::win32
