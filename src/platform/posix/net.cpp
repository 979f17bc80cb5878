// Loopback TCP on POSIX sockets: getaddrinfo/bind/listen, accept4, a
// non-blocking connect bounded by poll, and poll-based read deadlines.
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/posix/error.hpp"

namespace vqs::platform {
namespace {

using posix::from_errno;
using Clock = std::chrono::steady_clock;

struct HostPort {
    std::string host;  // without brackets
    std::string port;
    bool bracketed = false;
};

// Splits "host:port" or "[v6]:port"; the port must be 0..65535 in decimal.
std::optional<HostPort> split_host_port(std::string_view text) {
    HostPort out;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        out.host = std::string(text.substr(1, close - 1));
        out.bracketed = true;
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        out.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    // inet_pton reads a C string: a NUL inside the host would end it early
    // and let "127.0.0.1\0anything" pass as 127.0.0.1.
    if (out.host.empty() || port.empty() || out.host.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    out.port = std::string(port);
    return out;
}

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Strict literal parse: dotted IPv4 without brackets, IPv6 only in brackets.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    const auto parts = split_host_port(text);
    if (!parts) return std::nullopt;
    const auto port = static_cast<std::uint16_t>(std::stoul(parts->port));
    SocketAddress address;
    if (parts->bracketed) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, parts->host.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
        std::memcpy(&address.storage, &v6, sizeof v6);
        address.length = sizeof v6;
    } else {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        if (::inet_pton(AF_INET, parts->host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
        std::memcpy(&address.storage, &v4, sizeof v4);
        address.length = sizeof v4;
    }
    return address;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Milliseconds until `deadline`, rounded up so that a wait never ends just
// before it; 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

Error closed_socket() {
    return Error(ErrorKind::invalid_input, "the socket is closed");
}

}  // namespace

// ---------------------------------------------------------------- TcpStream

struct TcpStream::Impl {
    int fd = -1;
    std::optional<Clock::time_point> read_deadline;
    ~Impl() { close_fd(fd); }
};

TcpStream::TcpStream() = default;
TcpStream::TcpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::~TcpStream() = default;

TcpStream::operator bool() const {
    return impl_ != nullptr && impl_->fd >= 0;
}

Result<TcpStream> TcpStream::connect(std::string_view address, std::chrono::milliseconds timeout) {
    const auto target = parse_socket_address(address);
    if (!target) {
        return Error(ErrorKind::invalid_input, "invalid socket address: " + std::string(address));
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = ::socket(target->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl->fd < 0) return from_errno("", errno);

    // Non-blocking connect, then wait for writability: the only portable way
    // to bound a connect by time.
    if (::connect(impl->fd, target->get(), target->length) != 0) {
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
                if (Clock::now() < deadline) continue;
                return Error(ErrorKind::timed_out, "connection timed out");
            }
            break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(impl->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return from_errno("", errno);
        }
        if (error != 0) return from_errno("", error);
    }
    const int flags = ::fcntl(impl->fd, F_GETFL);
    if (flags < 0 || ::fcntl(impl->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return from_errno("", errno);
    }
    return TcpStream(std::move(impl));
}

Result<std::size_t> TcpStream::read_some(void* buffer, std::size_t size) {
    if (!*this) return closed_socket();
    while (true) {
        if (impl_->read_deadline) {
            // Wait in poll, not in recv, so that the deadline bounds the call.
            const int wait = remaining_ms(*impl_->read_deadline);
            if (wait == 0) return Error(ErrorKind::timed_out, "read timed out");
            pollfd waiter{impl_->fd, POLLIN, 0};
            const int rc = ::poll(&waiter, 1, wait);
            if (rc < 0 && errno != EINTR) return from_errno("", errno);
            if (rc <= 0) continue;
        }
        const ssize_t n = ::recv(impl_->fd, buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return from_errno("", errno);
    }
}

Result<std::size_t> TcpStream::write_some(const void* buffer, std::size_t size) {
    if (!*this) return closed_socket();
    while (true) {
        // MSG_NOSIGNAL: a peer that went away gives EPIPE, not a SIGPIPE.
        const ssize_t n = ::send(impl_->fd, buffer, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return from_errno("", errno);
    }
}

void TcpStream::set_read_deadline(std::chrono::steady_clock::time_point deadline) {
    if (impl_) impl_->read_deadline = deadline;
}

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

Result<TcpListener> TcpListener::bind(std::string_view address, int backlog) {
    const Error unresolved(ErrorKind::invalid_input, "could not resolve to any addresses");
    const auto parts = split_host_port(address);
    if (!parts) return unresolved;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &found) != 0) {
        return unresolved;
    }

    std::optional<Error> last_error;
    for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
        auto impl = std::make_unique<Impl>();
        impl->fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC,
                            candidate->ai_protocol);
        if (impl->fd < 0 || ::bind(impl->fd, candidate->ai_addr, candidate->ai_addrlen) != 0 ||
            ::listen(impl->fd, backlog) != 0) {
            last_error = from_errno("", errno);
            continue;
        }
        ::freeaddrinfo(found);
        return TcpListener(std::move(impl));
    }
    ::freeaddrinfo(found);
    return last_error ? *last_error : unresolved;
}

Result<std::string> TcpListener::local_address() const {
    if (!*this) return closed_socket();
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return from_errno("", errno);
    }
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
    if ((waiter.revents & POLLNVAL) != 0) return from_errno("", EBADF);
    return true;
}

Result<TcpStream> TcpListener::accept() {
    if (!*this) return closed_socket();
    while (true) {
        const int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            auto stream = std::make_unique<TcpStream::Impl>();
            stream->fd = fd;
            return TcpStream(std::move(stream));
        }
        if (errno != EINTR) return from_errno("", errno);
    }
}

void TcpListener::close() {
    impl_.reset();
}

bool is_socket_address(std::string_view text) {
    return parse_socket_address(text).has_value();
}

}  // namespace vqs::platform
