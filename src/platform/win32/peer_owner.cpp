// Connection owners on Windows: the TCP table's owning pid of the far end
// (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_ALL), then that process's token
// user against this process's, or the user the session's process list names
// for it when its token is closed to this process.
#include "platform/peer_owner.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h needs the Winsock declarations first.
#include <iphlpapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/win32_support.hpp"

namespace vqs::platform {
namespace {

using win32::UniqueHandle;

// The token user SID of `process`, as bytes; none when it cannot be read.
std::optional<std::vector<unsigned char>> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
    const UniqueHandle token(raw);
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return std::nullopt;
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    if (!::IsValidSid(user->User.Sid)) return std::nullopt;
    const DWORD length = ::GetLengthSid(user->User.Sid);
    const auto* bytes = static_cast<const unsigned char*>(user->User.Sid);
    return std::vector<unsigned char>(bytes, bytes + length);
}

// One row of the session's process list at level 1 (the SDK's
// WTS_PROCESS_INFO_EXW, which the MinGW headers do not declare).
struct ListedProcess {
    DWORD SessionId;
    DWORD ProcessId;
    LPWSTR pProcessName;
    PSID pUserSid;
    DWORD NumberOfThreads;
    DWORD HandleCount;
    DWORD PagefileUsage;
    DWORD PeakPagefileUsage;
    DWORD WorkingSetSize;
    DWORD PeakWorkingSetSize;
    LARGE_INTEGER UserTime;
    LARGE_INTEGER KernelTime;
};

using EnumerateProcessesEx = BOOL(WINAPI*)(HANDLE server, DWORD* level, DWORD session, LPWSTR* list,
                                           DWORD* count);
using FreeMemoryEx = BOOL(WINAPI*)(int type, PVOID memory, ULONG count);
constexpr DWORD k_process_info_level1 = 1;  // WTSTypeProcessInfoLevel1, for the free call too

// wtsapi32's process list calls, taken from the system directory at first
// use (a declaration of their own would clash with headers that have them).
struct SessionList {
    EnumerateProcessesEx enumerate = nullptr;
    FreeMemoryEx free = nullptr;
};

const SessionList& session_list() {
    static const SessionList calls = [] {
        SessionList found;
        const HMODULE module =
            ::LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return found;
        const FARPROC enumerate = ::GetProcAddress(module, "WTSEnumerateProcessesExW");
        const FARPROC free = ::GetProcAddress(module, "WTSFreeMemoryExW");
        if (enumerate == nullptr || free == nullptr) return found;
        found.enumerate =
            reinterpret_cast<EnumerateProcessesEx>(reinterpret_cast<void (*)()>(enumerate));
        found.free = reinterpret_cast<FreeMemoryEx>(reinterpret_cast<void (*)()>(free));
        return found;
    }();
    return calls;
}

// The user SID, as bytes, that the process list of this process's session
// names for `pid`. The list is the system's (the session manager reads every
// token), so it names the user of a process this one may not open the token
// of, an elevated one among them.
Result<std::vector<unsigned char>> listed_user(DWORD pid) {
    const SessionList& calls = session_list();
    if (calls.enumerate == nullptr) {
        return Error(ErrorKind::other, "WTSEnumerateProcessesExW is not available");
    }
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
        return win32::from_win32("ProcessIdToSessionId", ::GetLastError());
    }
    DWORD level = k_process_info_level1;
    LPWSTR raw = nullptr;
    DWORD count = 0;
    if (!calls.enumerate(nullptr, &level, session, &raw, &count)) {
        return win32::from_win32("WTSEnumerateProcessesExW", ::GetLastError());
    }
    Result<std::vector<unsigned char>> user =
        Error(ErrorKind::not_found,
              "the session's process list names no user for process " + std::to_string(pid));
    if (raw != nullptr && level == k_process_info_level1) {
        const auto* rows = static_cast<const ListedProcess*>(static_cast<void*>(raw));
        for (DWORD i = 0; i < count; ++i) {
            if (rows[i].ProcessId != pid) continue;
            const PSID sid = rows[i].pUserSid;
            if (sid != nullptr && ::IsValidSid(sid)) {
                const auto* bytes = static_cast<const unsigned char*>(sid);
                user = std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
            }
            break;
        }
    }
    if (raw != nullptr) (void)calls.free(static_cast<int>(level), raw, count);
    return user;
}

// The whole owner-pid table of one address family (all rows, or the
// listening ones); none on failure.
std::optional<std::vector<unsigned char>> tcp_table(
    ULONG family, TCP_TABLE_CLASS kind = TCP_TABLE_OWNER_PID_ALL) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        buffer.resize(size);
        const DWORD rc = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size,
                                               FALSE, family, kind, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    }
    return std::nullopt;
}

bool same_port(DWORD table_port, std::uint16_t port) {
    return ntohs(static_cast<u_short>(table_port & 0xffff)) == port;
}

// The owning pid of the socket whose own end is `owner_end` and far end is
// `other_end`; none when no row matches.
std::optional<DWORD> owning_pid(const SocketEnd& owner_end, const SocketEnd& other_end) {
    if (!owner_end.v6) {
        const auto buffer = tcp_table(AF_INET);
        if (!buffer || buffer->size() < sizeof(MIB_TCPTABLE_OWNER_PID)) return std::nullopt;
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            if (std::memcmp(&row.dwLocalAddr, owner_end.address.data(), 4) == 0 &&
                std::memcmp(&row.dwRemoteAddr, other_end.address.data(), 4) == 0 &&
                same_port(row.dwLocalPort, owner_end.port) &&
                same_port(row.dwRemotePort, other_end.port)) {
                return row.dwOwningPid;
            }
        }
        return std::nullopt;
    }
    const auto buffer = tcp_table(AF_INET6);
    if (!buffer || buffer->size() < sizeof(MIB_TCP6TABLE_OWNER_PID)) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (std::memcmp(row.ucLocalAddr, owner_end.address.data(), 16) == 0 &&
            std::memcmp(row.ucRemoteAddr, other_end.address.data(), 16) == 0 &&
            same_port(row.dwLocalPort, owner_end.port) &&
            same_port(row.dwRemotePort, other_end.port)) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

// The owning pids of the listening sockets that could have taken a
// connection to `reached`: its own address or the wildcard, on its port (a
// dual-stack IPv6 listener on the wildcard takes IPv4 connections too).
std::optional<std::vector<DWORD>> listening_pids(const SocketEnd& reached) {
    static const unsigned char k_any[16] = {};
    std::vector<DWORD> pids;
    if (!reached.v6) {
        const auto buffer = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
        if (!buffer || buffer->size() < sizeof(MIB_TCPTABLE_OWNER_PID)) return std::nullopt;
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            if (!same_port(row.dwLocalPort, reached.port)) continue;
            if (std::memcmp(&row.dwLocalAddr, reached.address.data(), 4) == 0 ||
                std::memcmp(&row.dwLocalAddr, k_any, 4) == 0) {
                pids.push_back(row.dwOwningPid);
            }
        }
    }
    const auto buffer = tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER);
    if (!buffer || buffer->size() < sizeof(MIB_TCP6TABLE_OWNER_PID)) {
        if (reached.v6) return std::nullopt;
        return pids;
    }
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (!same_port(row.dwLocalPort, reached.port)) continue;
        if ((reached.v6 && std::memcmp(row.ucLocalAddr, reached.address.data(), 16) == 0) ||
            std::memcmp(row.ucLocalAddr, k_any, 16) == 0) {
            pids.push_back(row.dwOwningPid);
        }
    }
    return pids;
}

// This process's token user SID, read once.
const std::optional<std::vector<unsigned char>>& own_user() {
    static const auto own = token_user(::GetCurrentProcess());
    return own;
}

// Whose process `pid` is.
PeerOwner owner_of(DWORD pid) {
    // pid 0 is the idle process: a row no process owns (or Wine's table).
    if (pid == 0) return PeerOwner::unknown;
    const auto& own = own_user();
    if (!own) return PeerOwner::unknown;
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        // No such process any more is the closed case; a process that is
        // there but may not be opened (a protected one) cannot be asked.
        return ::GetLastError() == ERROR_INVALID_PARAMETER ? PeerOwner::unknown
                                                           : PeerOwner::unreadable;
    }
    if (const auto theirs = token_user(process.get())) {
        return *theirs == *own ? PeerOwner::same_user : PeerOwner::other_user;
    }
    // The token is closed to this process: an elevated process's is, to a
    // caller that is not elevated, even of the same user. The system's
    // process list still names its user. The open handle keeps the pid from
    // passing to another process meanwhile; only a positive match serves.
    if (const auto listed = listed_user(pid)) {
        return *listed == *own ? PeerOwner::same_user : PeerOwner::other_user;
    }
    DWORD exit_code = 0;
    const bool running =
        ::GetExitCodeProcess(process.get(), &exit_code) && exit_code == STILL_ACTIVE;
    return running ? PeerOwner::unreadable : PeerOwner::unknown;
}

}  // namespace

PeerOwner peer_owner(const TcpStream& stream) {
    const auto ends = stream.ends();
    if (!ends) return PeerOwner::unknown;
    const auto pid = owning_pid(ends->peer, ends->local);
    if (!pid) return PeerOwner::unknown;
    return owner_of(*pid);
}

PeerOwner listener_owner(const TcpStream& stream) {
    const auto ends = stream.ends();
    if (!ends) return PeerOwner::unknown;
    const auto pids = listening_pids(ends->peer);
    if (!pids || pids->empty()) return PeerOwner::unknown;
    PeerOwner all = PeerOwner::same_user;
    for (const DWORD pid : *pids) {
        const PeerOwner owner = owner_of(pid);
        if (owner == PeerOwner::other_user) return owner;
        if (owner != PeerOwner::same_user) all = owner;
    }
    return all;
}

Result<PeerOwner> listed_process_owner(std::uint32_t pid) {
    const auto& own = own_user();
    if (!own) return Error(ErrorKind::other, "this process's own user could not be read");
    auto listed = listed_user(pid);
    if (!listed) return listed.error();
    return *listed == *own ? PeerOwner::same_user : PeerOwner::other_user;
}

bool connection_owners_hidden() {
    static const bool wine = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

}  // namespace vqs::platform
