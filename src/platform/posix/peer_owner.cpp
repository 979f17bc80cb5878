// Connection owners on Linux: the sock_diag netlink interface (as `ss`
// uses it) looked up by the far end's address pair, /proc/net/tcp when
// netlink cannot answer.
#include "platform/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"

namespace vqs::platform {
namespace {

// What the kernel knows of one socket: its owner uid and whether an open
// file still holds it (inode 0: closed by its process, or in TIME_WAIT,
// where the kernel keeps no owner).
struct SocketFacts {
    std::uint32_t uid = 0;
    bool held = false;
};

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void copy_address(__be32 (&to)[4], const SocketEnd& end) {
    std::memcpy(to, end.address.data(), end.v6 ? 16 : 4);
}

// One exact lookup (no dump): the socket whose own end is `owner_end` and
// whose far end is `other_end`. None when netlink cannot answer, so the
// caller falls back to /proc; a socket the kernel does not find is also
// none, and /proc then finds nothing either.
std::optional<SocketFacts> ask_sock_diag(const SocketEnd& owner_end, const SocketEnd& other_end) {
    NetlinkSocket netlink;
    if (netlink.get() < 0) return std::nullopt;

    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = owner_end.v6 ? AF_INET6 : AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(owner_end.port);
    request.body.id.idiag_dport = htons(other_end.port);
    copy_address(request.body.id.idiag_src, owner_end);
    copy_address(request.body.id.idiag_dst, other_end);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = -1;
    do {
        sent = ::sendto(netlink.get(), &request, sizeof request, 0,
                        reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

    alignas(nlmsghdr) char buffer[8192];
    ssize_t received = -1;
    do {
        received = ::recv(netlink.get(), buffer, sizeof buffer, 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) return std::nullopt;

    auto left = static_cast<unsigned>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            return SocketFacts{message->idiag_uid, message->idiag_inode != 0};
        }
        if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) break;
    }
    return std::nullopt;
}

std::optional<SocketFacts> ask_proc_net_tcp(const SocketEnd& owner_end,
                                            const SocketEnd& other_end) {
    const auto table = read_file(owner_end.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) return std::nullopt;
    const auto uid = owner_uid_in_proc_net_tcp(*table, owner_end, other_end);
    if (!uid) return std::nullopt;
    return SocketFacts{*uid, true};
}

// `reached` as the tcp6 table shows an IPv4 address: ::ffff:a.b.c.d.
SocketEnd v4_mapped(const SocketEnd& reached) {
    SocketEnd mapped;
    mapped.v6 = true;
    mapped.address[10] = 0xff;
    mapped.address[11] = 0xff;
    std::memcpy(mapped.address.data() + 12, reached.address.data(), 4);
    mapped.port = reached.port;
    return mapped;
}

SocketEnd wildcard(bool v6, std::uint16_t port) {
    SocketEnd any;
    any.v6 = v6;
    any.port = port;
    return any;
}

// The uids of the listening sockets that could have taken a connection to
// `reached`; none when a table cannot be read.
std::optional<std::vector<std::uint32_t>> listener_uids(const SocketEnd& reached) {
    std::vector<std::uint32_t> uids;
    // A dual-stack IPv6 listener takes IPv4 connections too.
    const std::vector<SocketEnd> in_v6 =
        reached.v6 ? std::vector<SocketEnd>{reached, wildcard(true, reached.port)}
                   : std::vector<SocketEnd>{v4_mapped(reached), wildcard(true, reached.port)};
    if (!reached.v6) {
        const auto table = read_file("/proc/net/tcp");
        if (!table) return std::nullopt;
        uids = listener_uids_in_proc_net_tcp(*table, {reached, wildcard(false, reached.port)});
    }
    // A system without IPv6 has no tcp6 table, and no listener in it.
    if (const auto table6 = read_file("/proc/net/tcp6")) {
        const auto more = listener_uids_in_proc_net_tcp(*table6, in_v6);
        uids.insert(uids.end(), more.begin(), more.end());
    } else if (reached.v6) {
        return std::nullopt;
    }
    return uids;
}

}  // namespace

PeerOwner listener_owner(const TcpStream& stream) {
    const auto ends = stream.ends();
    if (!ends) return PeerOwner::unknown;
    // The connection's far end, one exact lookup: once connect() returned,
    // the kernel made it from the listening socket, whose owner it carries
    // from then on, accepted yet or not (an end still in the accept queue
    // has no file, but it has its listener's uid). The socket tables are
    // read only when netlink cannot answer: on a busy machine they run to
    // thousands of lines, and every send would read them.
    if (const auto far_end = ask_sock_diag(ends->peer, ends->local)) {
        return far_end->uid == ::geteuid() ? PeerOwner::same_user : PeerOwner::other_user;
    }
    const auto uids = listener_uids(ends->peer);
    if (!uids || uids->empty()) return PeerOwner::unknown;
    for (const std::uint32_t uid : *uids) {
        if (uid != ::geteuid()) return PeerOwner::other_user;
    }
    return PeerOwner::same_user;
}

PeerOwner peer_owner(const TcpStream& stream) {
    const auto ends = stream.ends();
    if (!ends) return PeerOwner::unknown;
    // The far end's socket has the peer as its own end and us as its far end.
    auto facts = ask_sock_diag(ends->peer, ends->local);
    if (!facts) facts = ask_proc_net_tcp(ends->peer, ends->local);
    if (!facts || !facts->held) return PeerOwner::unknown;
    return facts->uid == ::geteuid() ? PeerOwner::same_user : PeerOwner::other_user;
}

Result<PeerOwner> listed_process_owner(std::uint32_t /*pid*/) {
    return Error(ErrorKind::other, "this system keeps no process list that names users");
}

bool connection_owners_hidden() {
    return false;
}

}  // namespace vqs::platform
