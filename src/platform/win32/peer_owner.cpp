// Connection owners on Windows: the TCP table's owning pid of the far end
// (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_ALL), then that process's token
// user against this process's.
#include "platform/peer_owner.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h needs the Winsock declarations first.
#include <iphlpapi.h>

#include <cstring>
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

// Whose process `pid` is.
PeerOwner owner_of(DWORD pid) {
    // pid 0 is the idle process: a row no process owns (or Wine's table).
    if (pid == 0) return PeerOwner::unknown;
    static const auto own = token_user(::GetCurrentProcess());
    if (!own) return PeerOwner::unknown;
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return PeerOwner::unknown;
    const auto theirs = token_user(process.get());
    if (!theirs) return PeerOwner::unknown;
    return *theirs == *own ? PeerOwner::same_user : PeerOwner::other_user;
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
    bool unnamed = false;
    for (const DWORD pid : *pids) {
        const PeerOwner owner = owner_of(pid);
        if (owner == PeerOwner::other_user) return owner;
        unnamed = unnamed || owner == PeerOwner::unknown;
    }
    return unnamed ? PeerOwner::unknown : PeerOwner::same_user;
}

bool connection_owners_hidden() {
    static const bool wine = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

}  // namespace vqs::platform
