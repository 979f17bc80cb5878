// Who owns the far end of an accepted loopback connection. The wire format
// carries no credentials, so only the operating system can tell whether a
// connecting process runs as the listener's own user.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <vqs/result.hpp>
#include "platform/net.hpp"

namespace vqs::platform {

enum class PeerOwner {
    same_user,   // the far end's process runs as this process's user
    other_user,  // it runs as someone else
    unknown,     // the system could not say (no such socket any more, no
                 // process holds it, or the lookup failed)
    unreadable,  // a process holds it, but the system would not name that
                 // process's user to this one (Windows: an elevated or
                 // protected process, to a caller that is not elevated,
                 // which the session's process list does not name either)
};

// Asks the system who holds the other end of `stream`, a connection
// accepted on a loopback listener. Linux: the sock_diag netlink interface
// looks up the far end's socket by the connection's address pair and gives
// its owner uid (/proc/net/tcp is read when netlink is unavailable).
// Windows: the TCP table's owner pid for the far end, then that process's
// token user SID against this process's; when the token is closed to this
// process, the user the session's process list names for that pid
// (listed_process_owner). A socket no process holds any more (closed, in
// TIME_WAIT) has no owner: unknown; a process still there whose user
// cannot be learnt either way: unreadable.
PeerOwner peer_owner(const TcpStream& stream);

// Asks the system who holds the listening socket that `stream`, a
// connection this process made, reached: every listening socket on the far
// end's port whose address is the far end's own or the wildcard (either
// could have taken the connection) must be this user's for same_user; any
// other owner among them gives other_user; none found gives unknown.
// Linux: the connection's far end through sock_diag (the kernel makes it
// from the listening socket, whose uid it keeps, accepted yet or not), the
// listeners in /proc/net/tcp and /proc/net/tcp6 when netlink cannot answer.
// Windows: the TCP listener table's
// owner pids (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_LISTENER), then each
// process's token user SID against this process's.
PeerOwner listener_owner(const TcpStream& stream);

// The user of process `pid` as the system's own process list names it,
// against this process's user: same_user or other_user, never a guess.
// This is how the owner of a process whose credentials this one may not
// read is still known. Windows: the process list of this process's session
// (WTSEnumerateProcessesExW, level 1), kept by the system, which names the
// user of an elevated process to a caller that is not elevated. An error
// where the call is missing or fails, or the list leaves the process out
// or names no user for it; always on POSIX, which has no such list and
// needs none (a socket's owner uid comes with the socket).
Result<PeerOwner> listed_process_owner(std::uint32_t pid);

// True on a system that runs Windows programs but cannot name a
// connection's owner: Wine lists every TCP row with owner pid 0.
bool connection_owners_hidden();

// The owner uid in a /proc/net/tcp or /proc/net/tcp6 table of the socket
// whose local end is `local` and remote end is `remote`; none when no row
// matches or the matching row belongs to no open file (inode 0). Addresses
// are read as the kernel prints them: each 32-bit word of the address in
// this machine's byte order, then the port, in upper-case hex.
std::optional<std::uint32_t> owner_uid_in_proc_net_tcp(std::string_view table,
                                                       const SocketEnd& local,
                                                       const SocketEnd& remote);

// The owner uids in a /proc/net/tcp or tcp6 table of the listening sockets
// (state 0A, held by an open file) whose own end is one of `ends`, in table
// order.
std::vector<std::uint32_t> listener_uids_in_proc_net_tcp(std::string_view table,
                                                         const std::vector<SocketEnd>& ends);

}  // namespace vqs::platform
