// Loopback TCP on Winsock. Sockets are created non-inheritable, so a child
// started by the handoff never holds the listener's port.
#include "platform/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/socket_end_of.hpp"
#include "platform/win32/win32_support.hpp"

namespace vqs::platform {
namespace {

using win32::from_win32;

// Reads the calling thread's last Winsock error, so it must run straight after the failed call.
// Another socket call in between, closesocket in a destructor included, could replace the code.
Error socket_error(std::string_view context) {
    return from_win32(context, ::WSAGetLastError());
}

// Winsock must be started once per process before any other call.
Status ensure_winsock() {
    // The result is static so that a failed start is remembered: call_once runs the lambda a
    // single time, and later callers get the same error without a new attempt. connect() and
    // bind() call this first; the other methods need a socket that came from one of those two.
    static std::once_flag once;
    static int startup_result = 0;
    std::call_once(once, [] {
        WSADATA data{};
        startup_result = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on when startup
    // has failed, so socket_error() is not used here.
    if (startup_result != 0) return from_win32("WSAStartup", static_cast<DWORD>(startup_result));
    return {};
}

// A native address with the byte count that connect and bind must be given for its family. The
// storage is large enough for either family, and its ss_family also picks the family of the new
// socket.
struct SocketAddress {
    sockaddr_storage storage{};
    int length = 0;
};

// The shared parser's result as a native address.
std::optional<SocketAddress> native_address(std::string_view text) {
    const auto parsed = parse_socket_address(text);
    if (!parsed) return std::nullopt;
    SocketAddress out;
    if (parsed->v6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        v6->sin6_family = AF_INET6;
        // The parsed port is in host order and must be swapped. The address bytes are already in
        // network order and are copied as they stand.
        v6->sin6_port = ::htons(parsed->port);
        std::memcpy(&v6->sin6_addr, parsed->bytes.data(), 16);
        // A link-local IPv6 address is ambiguous without its scope, which names the interface to
        // use.
        v6->sin6_scope_id = parsed->scope_id;
        out.length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = ::htons(parsed->port);
        std::memcpy(&v4->sin_addr, parsed->bytes.data(), 4);
        out.length = sizeof(sockaddr_in);
    }
    return out;
}

// Gives a non-blocking stream's callers a distinct error kind, so they can tell "try again later"
// from a broken connection.
Error would_block_error() {
    return Error(ErrorKind::would_block, "the operation would block");
}

// Returns INVALID_SOCKET on failure and leaves the last error for the caller to read. Only
// WSAEINVAL leads to the second attempt, where the inherit flag is cleared by a separate call;
// other failures go straight back.
SOCKET new_socket(int family) {
    SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 do not know the flag.
        s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) {
            ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        }
    }
    return s;
}

Status set_blocking(SOCKET s, bool blocking) {
    // FIONBIO takes the opposite sense: a nonzero value turns blocking off.
    u_long non_blocking = blocking ? 0 : 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return socket_error("ioctlsocket");
    return {};
}

// Resets the caller's variable as well, so a second call does nothing and cannot close a handle
// value the system has since given to another socket.
void close_socket(SOCKET& s) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    s = INVALID_SOCKET;
}

// Milliseconds until `deadline`, rounded up so a wait never ends early.
int millis_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // Zero means the deadline has passed. Any time left, even a fraction of a millisecond, gives
    // at least 1: 1.2 ms becomes 2. read_some() relies on this to tell an expired deadline from a
    // short wait.
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // WSAPoll takes an int. A longer wait is cut to INT_MAX, about 24.8 days, and the callers'
    // loops work out the remainder again if they come round.
    return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

std::string format_address(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        // Built by appending: GCC 12 warns (-Wrestrict) on "[" + std::string at -O3.
        std::string out;
        out.append("[").append(text);
        // A nonzero scope goes inside the brackets, as in [fe80::1%5]:8080.
        if (v6->sin6_scope_id != 0) out.append("%").append(std::to_string(v6->sin6_scope_id));
        out.append("]:").append(std::to_string(::ntohs(v6->sin6_port)));
        return out;
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    std::string out(text);
    out.append(":").append(std::to_string(::ntohs(v4->sin_port)));
    return out;
}

}  // namespace

// --- TcpStream -----------------------------------------------------------

struct TcpStream::Impl {
    // Owned by this object alone: the destructor closes it, so early returns in connect() and
    // accept() need no cleanup of their own.
    SOCKET socket = INVALID_SOCKET;
    // An absolute time, so it bounds a whole series of reads and is not renewed by each one. Empty
    // means reads have no time limit.
    std::optional<std::chrono::steady_clock::time_point> read_deadline;
    ~Impl() { close_socket(socket); }
};

// These members are defined here because the unique_ptr can destroy an Impl only where its type is
// complete. A default-constructed or moved-from stream has a null impl_ and tests false, which the
// methods check before they touch the socket.
TcpStream::TcpStream() = default;
TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::~TcpStream() = default;

TcpStream::operator bool() const {
    return impl_ && impl_->socket != INVALID_SOCKET;
}

Result<TcpStream> TcpStream::connect(std::string_view address, std::chrono::milliseconds timeout) {
    if (auto status = ensure_winsock(); !status) return status.error();
    const auto target = native_address(address);
    if (!target) {
        return Error(ErrorKind::invalid_input, "invalid socket address: " + std::string(address));
    }
    if (timeout.count() <= 0) {
        return Error(ErrorKind::invalid_input, "connect timeout must be positive");
    }
    const std::string context = "connect " + std::string(address);
    auto impl = std::make_unique<Impl>();
    impl->socket = new_socket(target->storage.ss_family);
    if (impl->socket == INVALID_SOCKET) return socket_error("socket");

    // Non-blocking connect, then a bounded wait for writability.
    if (auto status = set_blocking(impl->socket, false); !status) return status.error();
    if (::connect(impl->socket, reinterpret_cast<const sockaddr*>(&target->storage),
                  target->length) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return socket_error(context);
        // The deadline is fixed once, so a wait restarted after WSAEINTR gets only the time that
        // remains and the total stays within the timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            WSAPOLLFD poll_fd{impl->socket, POLLWRNORM, 0};
            const int ready = ::WSAPoll(&poll_fd, 1, millis_until(deadline));
            if (ready == SOCKET_ERROR) {
                if (::WSAGetLastError() == WSAEINTR) continue;
                return socket_error(context);
            }
            if (ready == 0) return from_win32(context, WSAETIMEDOUT);
            // Waking up does not prove the connection succeeded. SO_ERROR holds the outcome of the
            // background connect, and zero means no error was recorded.
            int so_error = 0;
            int length = sizeof(so_error);
            if (::getsockopt(impl->socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                             &length) != 0) {
                return socket_error(context);
            }
            if (so_error != 0) return from_win32(context, static_cast<DWORD>(so_error));
            // The poll woke without an error code but also without writability, so there is no
            // usable connection; this is reported as a refusal.
            if ((poll_fd.revents & POLLWRNORM) == 0) return from_win32(context, WSAECONNREFUSED);
            break;
        }
    }
    // Callers receive a blocking stream; the non-blocking mode served only to bound the connect.
    // set_nonblocking() switches it again on request.
    if (auto status = set_blocking(impl->socket, true); !status) return status.error();
    return TcpStream(std::move(impl));
}

// Returns as soon as some bytes arrive, which may be fewer than asked for. For a nonzero size, a
// result of 0 means the peer has finished sending. With a deadline set, the wait happens in
// WSAPoll, even on a non-blocking stream; without one, the socket's own mode decides between
// waiting and would_block.
Result<std::size_t> TcpStream::read_some(void* buffer, std::size_t size) {
    if (!*this) return Error(ErrorKind::invalid_input, "read on a closed stream");
    // recv takes an int length. A larger buffer is filled only in part, which the caller must
    // expect anyway.
    const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    while (true) {
        if (impl_->read_deadline) {
            const int wait_ms = millis_until(*impl_->read_deadline);
            // Checked before each recv, so an expired deadline fails the read even if data is
            // already waiting.
            if (wait_ms == 0) return from_win32("read", WSAETIMEDOUT);
            WSAPOLLFD poll_fd{impl_->socket, POLLRDNORM, 0};
            const int ready = ::WSAPoll(&poll_fd, 1, wait_ms);
            if (ready == SOCKET_ERROR) {
                if (::WSAGetLastError() == WSAEINTR) continue;
                return socket_error("read");
            }
            if (ready == 0) continue;  // the deadline check above reports it
        }
        const int got = ::recv(impl_->socket, static_cast<char*>(buffer), want, 0);
        if (got == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            if (error == WSAEINTR) continue;
            if (error == WSAEWOULDBLOCK) {
                if (impl_->read_deadline) continue;  // WSAPoll waits again
                return would_block_error();
            }
            return socket_error("read");
        }
        return static_cast<std::size_t>(got);
    }
}

// May send only part of the buffer, so the caller must continue from the returned count. The read
// deadline has no effect here: a blocking stream waits in send for as long as it takes.
Result<std::size_t> TcpStream::write_some(const void* buffer, std::size_t size) {
    if (!*this) return Error(ErrorKind::invalid_input, "write on a closed stream");
    const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    while (true) {
        const int sent = ::send(impl_->socket, static_cast<const char*>(buffer), want, 0);
        if (sent == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            if (error == WSAEINTR) continue;
            if (error == WSAEWOULDBLOCK) return would_block_error();
            return socket_error("write");
        }
        return static_cast<std::size_t>(sent);
    }
}

Status TcpStream::set_nonblocking() {
    if (!*this) return Error(ErrorKind::invalid_input, "the stream is closed");
    return set_blocking(impl_->socket, false);
}

// Does nothing on a closed stream. The deadline stays in force for later reads until another call
// replaces it; nothing here clears it.
void TcpStream::set_read_deadline(std::chrono::steady_clock::time_point deadline) {
    if (impl_) impl_->read_deadline = deadline;
}

// Ends only the sending side: the peer sees the end of the data, while this stream can still read
// the reply.
Status TcpStream::shutdown_write() {
    if (!*this) return Error(ErrorKind::invalid_input, "the stream is closed");
    if (::shutdown(impl_->socket, SD_SEND) != 0) return socket_error("shutdown");
    return {};
}

// Destroying the Impl closes the socket. Further calls are harmless, and the stream then tests
// false.
void TcpStream::close() {
    impl_.reset();
}

// --- TcpListener ---------------------------------------------------------

struct TcpListener::Impl {
    SOCKET socket = INVALID_SOCKET;
    ~Impl() { close_socket(socket); }
};

TcpListener::TcpListener() = default;
TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

TcpListener::operator bool() const {
    return impl_ && impl_->socket != INVALID_SOCKET;
}

// With port 0 the system picks a free port, which local_address() then reports.
Result<TcpListener> TcpListener::bind(std::string_view address, int backlog) {
    if (auto status = ensure_winsock(); !status) return status.error();
    const auto target = native_address(address);
    if (!target) return Error(ErrorKind::invalid_input, "could not resolve to any addresses");
    auto impl = std::make_unique<Impl>();
    impl->socket = new_socket(target->storage.ss_family);
    if (impl->socket == INVALID_SOCKET) return socket_error("socket");
    if (::bind(impl->socket, reinterpret_cast<const sockaddr*>(&target->storage), target->length) !=
            0 ||
        ::listen(impl->socket, backlog) != 0) {
        return socket_error("bind " + std::string(address));
    }
    // The listening socket never blocks: accept() waits in WSAPoll, and
    // try_accept() must not hang on a connection that went away meanwhile.
    if (auto status = set_blocking(impl->socket, false); !status) return status.error();
    return TcpListener(std::move(impl));
}

Result<std::string> TcpListener::local_address() const {
    if (!*this) return Error(ErrorKind::invalid_input, "listener is closed");
    sockaddr_storage storage{};
    int length = sizeof(storage);
    if (::getsockname(impl_->socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return socket_error("getsockname");
    }
    return format_address(storage);
}

// A timeout of 0 polls once and a negative one waits without limit. True also covers error
// conditions, and a waiting connection may vanish before it is taken, so try_accept() can still
// return none afterwards.
Result<bool> TcpListener::wait_readable(int timeout_ms) const {
    if (!*this) return Error(ErrorKind::invalid_input, "listener is closed");
    WSAPOLLFD poll_fd{impl_->socket, POLLRDNORM, 0};
    const int ready = ::WSAPoll(&poll_fd, 1, timeout_ms);
    if (ready == SOCKET_ERROR) return socket_error("WSAPoll");
    return ready > 0;
}

namespace {

// Accepts one waiting connection; none when the queue is empty. Accepted
// sockets copy the listener's non-blocking mode but not necessarily its
// handle flags: make sure no child inherits this one.
Result<std::optional<SOCKET>> accept_waiting(SOCKET listener) {
    while (true) {
        SOCKET s = ::accept(listener, nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            // The caller now owns the raw socket and must put it in an Impl to have it closed.
            return std::optional<SOCKET>(s);
        }
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) return std::optional<SOCKET>();
        // A connection reset while it waited is gone; look at the next one.
        if (error != WSAEINTR && error != WSAECONNRESET) return socket_error("accept");
    }
}

}  // namespace

// Tries the queue first and polls only when it is empty. After a wake-up it loops instead of
// assuming success, because the connection may already be gone.
Result<TcpStream> TcpListener::accept() {
    if (!*this) return Error(ErrorKind::invalid_input, "listener is closed");
    while (true) {
        auto accepted = accept_waiting(impl_->socket);
        if (!accepted) return accepted.error();
        if (!*accepted) {
            WSAPOLLFD poll_fd{impl_->socket, POLLRDNORM, 0};
            if (::WSAPoll(&poll_fd, 1, -1) == SOCKET_ERROR) return socket_error("WSAPoll");
            continue;
        }
        auto impl = std::make_unique<TcpStream::Impl>();
        impl->socket = **accepted;
        // The accepted socket took over the listener's non-blocking mode; accept() promises a
        // blocking stream, as connect() does.
        if (auto status = set_blocking(impl->socket, true); !status) return status.error();
        return TcpStream(std::move(impl));
    }
}

// Has three outcomes: an error, an empty optional when no connection waits, or a stream. Unlike
// accept(), it leaves the stream non-blocking, so its reads and writes can return would_block.
Result<std::optional<TcpStream>> TcpListener::try_accept() {
    if (!*this) return Error(ErrorKind::invalid_input, "listener is closed");
    auto accepted = accept_waiting(impl_->socket);
    if (!accepted) return accepted.error();
    if (!*accepted) return std::optional<TcpStream>();
    auto impl = std::make_unique<TcpStream::Impl>();
    impl->socket = **accepted;
    return std::optional<TcpStream>(TcpStream(std::move(impl)));
}

void TcpListener::close() {
    impl_.reset();
}

// Gives the free wait_readable() below access to the sockets. impl_ is dereferenced unchecked, so
// the object must have been tested with its bool operator first.
struct ReadinessWait {
    static SOCKET socket(const TcpListener& listener) { return listener.impl_->socket; }
    static SOCKET socket(const TcpStream& stream) { return stream.impl_->socket; }
};

Result<Readiness> wait_readable(const TcpListener* listener,
                                const std::vector<const TcpStream*>& streams, int timeout_ms) {
    std::vector<WSAPOLLFD> waiters;
    waiters.reserve(streams.size() + 1);
    const bool with_listener = listener != nullptr;
    if (with_listener) {
        // A single closed listener or stream fails the whole call before any waiting, since its
        // socket could not be polled.
        if (!*listener) return Error(ErrorKind::invalid_input, "listener is closed");
        waiters.push_back({ReadinessWait::socket(*listener), POLLRDNORM, 0});
    }
    for (const TcpStream* stream : streams) {
        if (stream == nullptr || !*stream) {
            return Error(ErrorKind::invalid_input, "the stream is closed");
        }
        waiters.push_back({ReadinessWait::socket(*stream), POLLRDNORM, 0});
    }
    Readiness found;
    if (waiters.empty()) {
        // WSAPoll refuses an empty set; an empty wait is a plain sleep.
        ::Sleep(static_cast<DWORD>(std::max(timeout_ms, 0)));
        return found;
    }
    const int ready = ::WSAPoll(waiters.data(), static_cast<ULONG>(waiters.size()), timeout_ms);
    if (ready == SOCKET_ERROR) return socket_error("WSAPoll");
    // The listener, if present, takes slot 0 and shifts the streams by one. Results are indexes
    // into the caller's vector: with a listener, waiters[2] is reported as stream 1; without one,
    // as stream 2.
    const std::size_t first = with_listener ? 1 : 0;
    if (with_listener) found.listener = waiters[0].revents != 0;
    for (std::size_t i = first; i < waiters.size(); ++i) {
        // Any event counts, including hang-up and error, so the caller's next read finds out that
        // the connection ended.
        if (waiters[i].revents != 0) found.streams.push_back(i - first);
    }
    return found;
}

// Both ends are as this socket sees them. The process at the far end holds the same pair reversed,
// which is why peer_owner() looks up the peer as the owner's end. On a socket that is not
// connected, getpeername fails and its error is returned.
Result<ConnectionEnds> TcpStream::ends() const {
    if (!*this) return Error(ErrorKind::invalid_input, "the socket is closed");
    sockaddr_storage local{};
    sockaddr_storage peer{};
    int local_length = sizeof local;
    int peer_length = sizeof peer;
    if (::getsockname(impl_->socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
        return socket_error("getsockname");
    }
    if (::getpeername(impl_->socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        return socket_error("getpeername");
    }
    const auto local_end = detail::socket_end_of(local);
    const auto peer_end = detail::socket_end_of(peer);
    if (!local_end || !peer_end)
        return Error(ErrorKind::invalid_data, "not an internet connection");
    return ConnectionEnds{*local_end, *peer_end};
}
}  // namespace vqs::platform
