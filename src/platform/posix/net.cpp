// Loopback TCP on POSIX sockets: bind/listen on a parsed address, accept4, a
// non-blocking connect bounded by poll, poll-based read deadlines and one
// poll over a listener and its open connections.
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/posix/error.hpp"
#include "platform/socket_end_of.hpp"

namespace vqs::platform {
namespace {

using posix::from_errno;
using Clock = std::chrono::steady_clock;

// The storage is large enough for either family, while length holds the size of the family
// actually filled in. connect() and bind() need both: the kernel reads the family from the storage
// and checks the length against it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The shared parser's result as a native address.
std::optional<SocketAddress> native_address(std::string_view text) {
    // The parser alone decides what is valid, so text that it rejects gives none here and the
    // callers turn that into invalid_input.
    const auto parsed = parse_socket_address(text);
    if (!parsed) return std::nullopt;
    SocketAddress address;
    if (parsed->v6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(parsed->port);
        // The address bytes are copied unswapped because they are already in network order; only
        // the port needs htons. IPv4 uses just the first 4 of the 16 bytes.
        std::memcpy(&v6.sin6_addr, parsed->bytes.data(), 16);
        v6.sin6_scope_id = parsed->scope_id;
        // The address is built in its own type and then copied as bytes, which avoids writing to
        // the storage through a pointer of another type.
        std::memcpy(&address.storage, &v6, sizeof v6);
        address.length = sizeof v6;
    } else {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(parsed->port);
        std::memcpy(&v4.sin_addr, parsed->bytes.data(), 4);
        std::memcpy(&address.storage, &v4, sizeof v4);
        address.length = sizeof v4;
    }
    return address;
}

Status set_fd_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // The flags are read first and written back with O_NONBLOCK added, since F_SETFL replaces the
    // whole set of status flags.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return from_errno("", errno);
    return {};
}

// POSIX lets the two codes differ, so both are tested even where they are the same number.
bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

Error would_block_error() {
    return Error(ErrorKind::would_block, "the operation would block");
}

// Resetting the caller's variable to -1 makes a second call do nothing, so a descriptor number
// that the kernel has since reused is not closed by mistake.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Milliseconds until `deadline`, rounded up so that a wait never ends just
// before it; 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // With 1.2 ms left this gives 2, and with 0.3 ms it gives 1. A result of 0 therefore means
    // that the deadline has passed, which read_some relies on.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // poll takes an int, so a longer wait is capped at about 24.8 days; callers must check the
    // clock again when poll times out.
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

Error closed_socket() {
    return Error(ErrorKind::invalid_input, "the socket is closed");
}

}  // namespace

// ---------------------------------------------------------------- TcpStream

struct TcpStream::Impl {
    int fd = -1;
    // None means that read_some waits without a limit.
    std::optional<Clock::time_point> read_deadline;
    // Ownership of the descriptor rests here: an early return that drops the Impl also closes the
    // socket.
    ~Impl() { close_fd(fd); }
};

TcpStream::TcpStream() = default;
TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, below Impl, because destroying the owned Impl
// needs its full definition. A moved-from stream has no Impl and tests false.
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::~TcpStream() = default;

TcpStream::operator bool() const {
    return impl_ != nullptr && impl_->fd >= 0;
}

// The timeout covers the wait after the connect has started. With a timeout of 0, poll still looks
// once, so a connection that is already settled succeeds.
Result<TcpStream> TcpStream::connect(std::string_view address, std::chrono::milliseconds timeout) {
    const auto target = native_address(address);
    if (!target) {
        return Error(ErrorKind::invalid_input, "invalid socket address: " + std::string(address));
    }
    auto impl = std::make_unique<Impl>();
    // Close-on-exec is set as the socket is created, leaving no moment in which another thread
    // could start a program that inherits it.
    impl->fd = ::socket(target->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl->fd < 0) return from_errno("", errno);

    // Non-blocking connect, then wait for writability: the only portable way
    // to bound a connect by time.
    if (::connect(impl->fd, target->get(), target->length) != 0) {
        // An interrupted connect goes on in the background just like one in progress. Calling
        // connect again would be wrong, so both cases wait for the result below.
        if (errno != EINPROGRESS && errno != EINTR) return from_errno("", errno);
        const auto deadline = Clock::now() + timeout;
        while (true) {
            pollfd waiter{impl->fd, POLLOUT, 0};
            const int rc = ::poll(&waiter, 1, remaining_ms(deadline));
            if (rc < 0) {
                if (errno == EINTR) continue;
                return from_errno("", errno);
            }
            if (rc == 0) {
                // The capped wait can end before the deadline; only the clock decides that time is
                // up.
                if (Clock::now() < deadline) continue;
                return Error(ErrorKind::timed_out, "connection timed out");
            }
            break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // Writability says only that the attempt has finished, not that it succeeded. SO_ERROR
        // holds the outcome, such as ECONNREFUSED for a port nobody listens on.
        if (::getsockopt(impl->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return from_errno("", errno);
        }
        if (error != 0) return from_errno("", error);
    }
    // Back to blocking mode, so that later reads and writes wait unless the caller asks for
    // set_nonblocking().
    const int flags = ::fcntl(impl->fd, F_GETFL);
    if (flags < 0 || ::fcntl(impl->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return from_errno("", errno);
    }
    return TcpStream(std::move(impl));
}

// Returns as soon as some bytes are there, possibly fewer than size. For a nonzero size, a result
// of 0 means that the peer has ended its sending side.
Result<std::size_t> TcpStream::read_some(void* buffer, std::size_t size) {
    if (!*this) return closed_socket();
    while (true) {
        if (impl_->read_deadline) {
            // Wait in poll, not in recv, so that the deadline bounds the call.
            const int wait = remaining_ms(*impl_->read_deadline);
            // This test comes before poll, so an expired deadline fails the read even if data is
            // already waiting.
            if (wait == 0) return Error(ErrorKind::timed_out, "read timed out");
            pollfd waiter{impl_->fd, POLLIN, 0};
            const int rc = ::poll(&waiter, 1, wait);
            if (rc < 0 && errno != EINTR) return from_errno("", errno);
            // A timeout or a signal goes back to the top, where the remaining time is worked out
            // afresh. Repeated signals thus cannot stretch the wait.
            if (rc <= 0) continue;
        }
        const ssize_t n = ::recv(impl_->fd, buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (would_block(errno)) {
            if (impl_->read_deadline) continue;  // poll waits again
            return would_block_error();
        }
        if (errno != EINTR) return from_errno("", errno);
    }
}

// May accept only part of the buffer, so the caller has to send the rest itself. The read deadline
// has no effect here.
Result<std::size_t> TcpStream::write_some(const void* buffer, std::size_t size) {
    if (!*this) return closed_socket();
    while (true) {
        // MSG_NOSIGNAL: a peer that went away gives EPIPE, not a SIGPIPE.
        const ssize_t n = ::send(impl_->fd, buffer, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (would_block(errno)) return would_block_error();
        if (errno != EINTR) return from_errno("", errno);
    }
}

Status TcpStream::set_nonblocking() {
    if (!*this) return closed_socket();
    return set_fd_nonblocking(impl_->fd);
}

// The deadline is a fixed point in time shared by all later reads, not an allowance for each one.
// On a stream without an Impl the call is ignored.
void TcpStream::set_read_deadline(std::chrono::steady_clock::time_point deadline) {
    if (impl_) impl_->read_deadline = deadline;
}

// Ends only the sending direction: the peer reads end of stream, while this side can still receive
// its answer.
Status TcpStream::shutdown_write() {
    if (!*this) return closed_socket();
    if (::shutdown(impl_->fd, SHUT_WR) != 0) return from_errno("", errno);
    return {};
}

// Dropping the Impl closes the descriptor. A second close is harmless, and later reads and writes
// return the closed-socket error.
void TcpStream::close() {
    impl_.reset();
}

// -------------------------------------------------------------- TcpListener

struct TcpListener::Impl {
    int fd = -1;
    ~Impl() { close_fd(fd); }
};

TcpListener::TcpListener() = default;
TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

TcpListener::operator bool() const {
    return impl_ != nullptr && impl_->fd >= 0;
}

// Port 0 lets the kernel pick a free port, which local_address() then reports.
Result<TcpListener> TcpListener::bind(std::string_view address, int backlog) {
    const auto target = native_address(address);
    if (!target) return Error(ErrorKind::invalid_input, "could not resolve to any addresses");
    auto impl = std::make_unique<Impl>();
    impl->fd = ::socket(target->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The chain stops at the first call that fails, so errno belongs to that call. It is read
    // before the Impl's destructor runs close(), which could overwrite it.
    if (impl->fd < 0 || ::bind(impl->fd, target->get(), target->length) != 0 ||
        ::listen(impl->fd, backlog) != 0) {
        return from_errno("", errno);
    }
    // The listening socket never blocks: accept() waits in poll, and
    // try_accept() must not hang on a connection that went away meanwhile.
    if (auto s = set_fd_nonblocking(impl->fd); !s) return s.error();
    return TcpListener(std::move(impl));
}

Result<std::string> TcpListener::local_address() const {
    if (!*this) return closed_socket();
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return from_errno("", errno);
    }
    // INET6_ADDRSTRLEN has room for the longest text of either family, including the terminating
    // zero.
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &storage, sizeof v4);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &storage, sizeof v6);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    return Error(ErrorKind::other, "unsupported address family");
}

// A timeout of 0 only looks, and a negative one waits without limit. True is a hint rather than a
// promise, as the pending connection may be gone by the time it is accepted.
Result<bool> TcpListener::wait_readable(int timeout_ms) const {
    if (!*this) return closed_socket();
    pollfd waiter{impl_->fd, POLLIN | POLLRDNORM, 0};
    const int rc = ::poll(&waiter, 1, timeout_ms);
    if (rc < 0) {
        // A signal (a console stop, say) cut the wait short: report it as a
        // timeout so the caller's loop gets to look at its flags.
        if (errno == EINTR) return false;
        return from_errno("", errno);
    }
    if (rc == 0) return false;
    // poll reports a bad descriptor in revents and still returns a positive count, so it has to be
    // turned into an error here.
    if ((waiter.revents & POLLNVAL) != 0) return from_errno("", EBADF);
    return true;
}

Result<TcpStream> TcpListener::accept() {
    if (!*this) return closed_socket();
    while (true) {
        // On Linux an accepted socket does not inherit O_NONBLOCK from the listener. Leaving the
        // flag out here gives the caller a blocking stream.
        const int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            auto stream = std::make_unique<TcpStream::Impl>();
            stream->fd = fd;
            return TcpStream(std::move(stream));
        }
        // An empty queue and a connection aborted while queued are handled alike: wait without a
        // time limit for the next one, then try again.
        if (would_block(errno) || errno == ECONNABORTED) {
            pollfd waiter{impl_->fd, POLLIN, 0};
            if (::poll(&waiter, 1, -1) < 0 && errno != EINTR) return from_errno("", errno);
            continue;
        }
        if (errno != EINTR) return from_errno("", errno);
    }
}

// An empty optional means that no connection is waiting, which is not an error. Unlike accept(),
// this never waits in poll, and the streams it hands out are non-blocking.
Result<std::optional<TcpStream>> TcpListener::try_accept() {
    if (!*this) return closed_socket();
    while (true) {
        const int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            auto stream = std::make_unique<TcpStream::Impl>();
            stream->fd = fd;
            return std::optional<TcpStream>(TcpStream(std::move(stream)));
        }
        if (would_block(errno)) return std::optional<TcpStream>();
        // A connection reset while it waited is gone; look at the next one.
        if (errno != EINTR && errno != ECONNABORTED) return from_errno("", errno);
    }
}

void TcpListener::close() {
    impl_.reset();
}

// Gives the free function wait_readable below access to the descriptors inside both classes. It
// dereferences impl_ unchecked, so callers must first test that the object is open.
struct ReadinessWait {
    static int fd(const TcpListener& listener) { return listener.impl_->fd; }
    static int fd(const TcpStream& stream) { return stream.impl_->fd; }
};

Result<Readiness> wait_readable(const TcpListener* listener,
                                const std::vector<const TcpStream*>& streams, int timeout_ms) {
    std::vector<pollfd> waiters;
    waiters.reserve(streams.size() + 1);
    const bool with_listener = listener != nullptr;
    if (with_listener) {
        if (!*listener) return closed_socket();
        waiters.push_back({ReadinessWait::fd(*listener), POLLIN, 0});
    }
    for (const TcpStream* stream : streams) {
        // One null or closed stream fails the whole call before poll runs, so the caller must drop
        // closed streams from the list first.
        if (stream == nullptr || !*stream) return closed_socket();
        waiters.push_back({ReadinessWait::fd(*stream), POLLIN, 0});
    }
    Readiness found;
    const int rc = ::poll(waiters.data(), static_cast<nfds_t>(waiters.size()), timeout_ms);
    if (rc < 0) {
        // A signal gives the same empty result as a timeout, so callers must accept waking up with
        // nothing ready.
        if (errno == EINTR) return found;
        return from_errno("", errno);
    }
    const std::size_t first = with_listener ? 1 : 0;
    if (with_listener) {
        if ((waiters[0].revents & POLLNVAL) != 0) return from_errno("", EBADF);
        // Any event counts, not just POLLIN: errors and hangups are reported too, and the
        // following accept or read brings out the cause.
        found.listener = waiters[0].revents != 0;
    }
    for (std::size_t i = first; i < waiters.size(); ++i) {
        // Results are positions in the caller's list, not in waiters. With a listener in slot 0,
        // waiters[2] is streams[1], hence i - first; without one the two agree. They come out in
        // ascending order.
        if (waiters[i].revents != 0) found.streams.push_back(i - first);
    }
    return found;
}

// Asks the kernel for both addresses on each call. getpeername fails once the socket is no longer
// connected, so this can fail on a stream that is still open here.
Result<ConnectionEnds> TcpStream::ends() const {
    if (!*this) return Error(ErrorKind::invalid_input, "the socket is closed");
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
        return from_errno("getsockname", errno);
    }
    if (::getpeername(impl_->fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        return from_errno("getpeername", errno);
    }
    const auto local_end = detail::socket_end_of(local);
    const auto peer_end = detail::socket_end_of(peer);
    // Both ends must convert; a socket of another family gives invalid_data instead of a
    // half-filled pair.
    if (!local_end || !peer_end)
        return Error(ErrorKind::invalid_data, "not an internet connection");
    return ConnectionEnds{*local_end, *peer_end};
}
}  // namespace vqs::platform
