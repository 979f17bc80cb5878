// Owner-only access lists, the reading of one, and long paths on Win32.
#include "platform/win32/security.hpp"

// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/win32_support.hpp"

namespace vqs::platform::win32 {
namespace {

// What an access mask lets a holder do to a file or directory; the
// generic rights are read as the file system maps them.
constexpr ACCESS_MASK k_write_rights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                       DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                       GENERIC_ALL | MAXIMUM_ALLOWED;
// Contains every write right, so `any` is set whenever `write` is. An entry granting only
// READ_CONTROL or SYNCHRONIZE matches none of the masks.
constexpr ACCESS_MASK k_any_rights =
    k_write_rights | FILE_READ_DATA | FILE_EXECUTE | FILE_READ_EA | GENERIC_READ | GENERIC_EXECUTE;
// DELETE is left out because it covers the entry itself, not what a directory holds; GENERIC_WRITE
// is left out because the file system's mapping of it does not include FILE_DELETE_CHILD.
constexpr ACCESS_MASK k_remove_rights =
    FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;

std::vector<unsigned char> well_known_sid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::vector<unsigned char> sid(size);
    // The buffer starts at the largest SID size and the call writes the real one back: SYSTEM's
    // SID, with one sub-authority, shrinks it to 12 bytes. Failure yields an empty vector, which
    // same_sid never matches.
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
    sid.resize(size);
    return sid;
}

bool same_sid(PSID sid, const std::vector<unsigned char>& other) {
    return !other.empty() && ::EqualSid(sid, const_cast<unsigned char*>(other.data()));
}

// Whoever may hold full control anyway: the entry's owner, this user, the
// system's own accounts and the administrators, who can take any file.
bool trusted(PSID sid, PSID owner) {
    // These SIDs are looked up once, on the first call, and kept for the life of the process. A
    // lookup that failed stays empty, so that account then counts as one of the others.
    static const std::vector<unsigned char> self = token_user_sid();
    static const std::vector<unsigned char> system = well_known_sid(WinLocalSystemSid);
    static const std::vector<unsigned char> administrators =
        well_known_sid(WinBuiltinAdministratorsSid);
    // An entry for this SID applies to whoever owns the object, so it grants nothing to a third
    // party.
    static const std::vector<unsigned char> owner_rights = well_known_sid(WinCreatorOwnerRightsSid);
    // Built from its string form; the bytes are copied out before LocalFree releases the SID that
    // the conversion allocated.
    static const std::vector<unsigned char> installer = [] {
        PSID made = nullptr;
        std::vector<unsigned char> bytes;
        if (::ConvertStringSidToSidW(
                L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &made)) {
            const auto* start = static_cast<const unsigned char*>(made);
            bytes.assign(start, start + ::GetLengthSid(made));
            ::LocalFree(made);
        }
        return bytes;
    }();
    // A null or invalid owner only drops this comparison; the fixed accounts below still count.
    // `sid` itself must already be valid, which access_by_others checks before calling.
    if (owner != nullptr && ::IsValidSid(owner) && ::EqualSid(sid, owner)) return true;
    return same_sid(sid, self) || same_sid(sid, system) || same_sid(sid, administrators) ||
           same_sid(sid, owner_rights) || same_sid(sid, installer);
}

}  // namespace

std::wstring wide_path(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    constexpr std::size_t k_limit = MAX_PATH - 12;
    if (text.rfind(L"\\\\?\\", 0) == 0 || text.rfind(L"\\\\.\\", 0) == 0) return text;
    // A short relative path cannot stop here, since the current directory may make it long: 6
    // characters under a 250-character directory become 257, over the limit of 248.
    if (text.size() < k_limit && path.is_absolute()) return text;
    const DWORD needed = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return text;
    std::wstring full(needed, L'\0');
    // The sizing call counts the terminating null and this one does not, so success means got <
    // needed. A larger result means the full path grew between the calls, and the original text is
    // returned.
    const DWORD got = ::GetFullPathNameW(text.c_str(), needed, full.data(), nullptr);
    if (got == 0 || got >= needed) return text;
    full.resize(got);
    if (full.size() < k_limit) return text;
    // A share drops its two leading backslashes before the prefix: \\srv\data becomes
    // \\?\UNC\srv\data.
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

bool under_wine() {
    static const bool wine = [] {
        // Wine's ntdll exports this function and Windows' own does not. The answer cannot change
        // while the process runs, so it is kept.
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

std::vector<unsigned char> token_user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    UniqueHandle token(raw);
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    // The call above is expected to fail, having no buffer; only the size it reports matters.
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return {};
    // User.Sid points into the local buffer, so the SID's bytes are copied out before that buffer
    // goes away.
    const auto* start = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(start, start + ::GetLengthSid(sid));
}

PrivateSecurity::PrivateSecurity(bool directory) {
    user_ = token_user_sid();
    if (user_.empty()) {
        error_ = from_win32("read this process's user", ::GetLastError());
        return;
    }
    system_ = well_known_sid(WinLocalSystemSid);
    if (system_.empty()) {
        error_ = from_win32("CreateWellKnownSid", ::GetLastError());
        return;
    }
    // SidStart is already the first DWORD of the SID, so each entry's header counts without it.
    // With a 28-byte user SID and SYSTEM's 12 bytes: 8 + 2 * (12 - 4) + 40 = 64.
    const DWORD size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                       static_cast<DWORD>(user_.size() + system_.size());
    // Whole DWORDs, as an access list must be aligned and sized.
    acl_.assign((size + 3) & ~DWORD{3}, 0);
    const DWORD inherit = directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    // The chain stops at the first failing call, so GetLastError still belongs to it. The
    // descriptor keeps pointers to user_ and acl_, which therefore must not be resized afterwards.
    if (!::InitializeAcl(dacl(), static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !::AddAccessAllowedAceEx(dacl(), ACL_REVISION, inherit, FILE_ALL_ACCESS, user_.data()) ||
        !::AddAccessAllowedAceEx(dacl(), ACL_REVISION, inherit, FILE_ALL_ACCESS, system_.data()) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor_, user_.data(), FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl(), FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        error_ = from_win32("build an owner-only access list", ::GetLastError());
        return;
    }
    // Filled in last: ok() tests lpSecurityDescriptor, which stays null on every early return
    // above.
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

AccessByOthers access_by_others(PSECURITY_DESCRIPTOR descriptor, PSID owner) {
    constexpr AccessByOthers k_everything{true, true, true};
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    if (descriptor == nullptr ||
        !::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted)) {
        // A descriptor that cannot be read is reported as open to everybody, never as private.
        return k_everything;
    }
    // No list at all (or a null one) lets everybody do everything.
    if (!present || acl == nullptr) return k_everything;
    AccessByOthers found;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(acl, i, &ace)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // An entry only passed on to what is created below.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        // Callback entries share the layout of plain ones up to the SID, and their condition is
        // not evaluated: they count as if it held.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
            header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if (!::IsValidSid(sid) || trusted(sid, owner)) continue;
        const ACCESS_MASK mask = allowed->Mask;
        // Rights add up over the entries. FILE_READ_DATA alone sets only `any`, DELETE sets
        // `write` and `any`, and FILE_DELETE_CHILD sets all three.
        found.write = found.write || (mask & k_write_rights) != 0;
        found.any = found.any || (mask & k_any_rights) != 0;
        found.remove = found.remove || (mask & k_remove_rights) != 0;
    }
    return found;
}

}  // namespace vqs::platform::win32
