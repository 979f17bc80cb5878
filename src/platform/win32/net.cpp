// Loopback TCP on Winsock. Sockets are created non-inheritable, so a child
// started by the handoff never holds the listener's port.
#include "platform/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>

#include "platform/win32/win32_support.hpp"

namespace vqs::platform {
namespace {

using win32::from_win32;

Error socket_error(std::string_view context) {
    return from_win32(context, ::WSAGetLastError());
}

// Winsock must be started once per process before any other call.
Status ensure_winsock() {
    static std::once_flag once;
    static int startup_result = 0;
    std::call_once(once, [] {
        WSADATA data{};
        startup_result = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (startup_result != 0) return from_win32("WSAStartup", static_cast<DWORD>(startup_result));
    return {};
}

struct SocketAddress {
    sockaddr_storage storage{};
    int length = 0;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Strict dotted-decimal: four parts of 1-3 digits, each at most 255, no
// leading zeros (which some parsers would read as octal).
bool is_dotted_quad(std::string_view text) {
    int parts = 0;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// "a.b.c.d:port" or "[v6]:port" ("[v6%scope]:port" with a numeric scope).
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    SocketAddress out;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view host = text.substr(1, close - 1);
        const auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        std::uint32_t scope = 0;
        if (const auto percent = host.find('%'); percent != std::string_view::npos) {
            const std::string_view scope_text = host.substr(percent + 1);
            if (scope_text.empty() || scope_text.size() > 9) return std::nullopt;
            for (const char c : scope_text) {
                if (c < '0' || c > '9') return std::nullopt;
                scope = scope * 10 + static_cast<std::uint32_t>(c - '0');
            }
            host = host.substr(0, percent);
        }
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        const std::string host_text(host);
        // inet_pton reads a C string: a NUL inside the host would end it early
        // and let "[::1\0anything]:80" pass as [::1]:80.
        if (host_text.empty() || host_text.find('\0') != std::string::npos ||
            ::inet_pton(AF_INET6, host_text.c_str(), &v6->sin6_addr) != 1) {
            return std::nullopt;
        }
        v6->sin6_family = AF_INET6;
        v6->sin6_port = ::htons(*port);
        v6->sin6_scope_id = scope;
        out.length = sizeof(sockaddr_in6);
        return out;
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host_text(text.substr(0, colon));
    const auto port = parse_port(text.substr(colon + 1));
    if (!port || !is_dotted_quad(host_text)) return std::nullopt;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (::inet_pton(AF_INET, host_text.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = ::htons(*port);
    out.length = sizeof(sockaddr_in);
    return out;
}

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
    u_long non_blocking = blocking ? 0 : 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return socket_error("ioctlsocket");
    return {};
}

void close_socket(SOCKET& s) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    s = INVALID_SOCKET;
}

// Milliseconds until `deadline`, rounded up so a wait never ends early.
int millis_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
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

bool is_socket_address(std::string_view text) {
    if (!ensure_winsock()) return false;
    return parse_socket_address(text).has_value();
}

// --- TcpStream -----------------------------------------------------------

struct TcpStream::Impl {
    SOCKET socket = INVALID_SOCKET;
    std::optional<std::chrono::steady_clock::time_point> read_deadline;
    ~Impl() { close_socket(socket); }
};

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
    const auto target = parse_socket_address(address);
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
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            WSAPOLLFD poll_fd{impl->socket, POLLWRNORM, 0};
            const int ready = ::WSAPoll(&poll_fd, 1, millis_until(deadline));
            if (ready == SOCKET_ERROR) {
                if (::WSAGetLastError() == WSAEINTR) continue;
                return socket_error(context);
            }
            if (ready == 0) return from_win32(context, WSAETIMEDOUT);
            int so_error = 0;
            int length = sizeof(so_error);
            if (::getsockopt(impl->socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                             &length) != 0) {
                return socket_error(context);
            }
            if (so_error != 0) return from_win32(context, static_cast<DWORD>(so_error));
            if ((poll_fd.revents & POLLWRNORM) == 0) return from_win32(context, WSAECONNREFUSED);
            break;
        }
    }
    if (auto status = set_blocking(impl->socket, true); !status) return status.error();
    return TcpStream(std::move(impl));
}

Result<std::size_t> TcpStream::read_some(void* buffer, std::size_t size) {
    if (!*this) return Error(ErrorKind::invalid_input, "read on a closed stream");
    const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    while (true) {
        if (impl_->read_deadline) {
            const int wait_ms = millis_until(*impl_->read_deadline);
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
            if (::WSAGetLastError() == WSAEINTR) continue;
            return socket_error("read");
        }
        return static_cast<std::size_t>(got);
    }
}

Result<std::size_t> TcpStream::write_some(const void* buffer, std::size_t size) {
    if (!*this) return Error(ErrorKind::invalid_input, "write on a closed stream");
    const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    while (true) {
        const int sent = ::send(impl_->socket, static_cast<const char*>(buffer), want, 0);
        if (sent == SOCKET_ERROR) {
            if (::WSAGetLastError() == WSAEINTR) continue;
            return socket_error("write");
        }
        return static_cast<std::size_t>(sent);
    }
}

void TcpStream::set_read_deadline(std::chrono::steady_clock::time_point deadline) {
    if (impl_) impl_->read_deadline = deadline;
}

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

Result<TcpListener> TcpListener::bind(std::string_view address, int backlog) {
    if (auto status = ensure_winsock(); !status) return status.error();
    // Host and port: "[v6]:port" or "host:port" split at the last colon.
    std::string host;
    std::string_view port_text;
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find("]:");
        if (close == std::string_view::npos) {
            return Error(ErrorKind::invalid_input,
                         "invalid socket address: " + std::string(address));
        }
        host = std::string(address.substr(1, close - 1));
        port_text = address.substr(close + 2);
    } else {
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            return Error(ErrorKind::invalid_input,
                         "invalid socket address: " + std::string(address));
        }
        host = std::string(address.substr(0, colon));
        port_text = address.substr(colon + 1);
    }
    if (host.find('\0') != std::string::npos) {  // getaddrinfo would stop at it
        return Error(ErrorKind::invalid_input, "invalid socket address: " + std::string(address));
    }
    if (!parse_port(port_text)) {
        return Error(ErrorKind::invalid_input, "invalid port value: " + std::string(address));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    if (const int rc =
            ::getaddrinfo(host.c_str(), std::string(port_text).c_str(), &hints, &results);
        rc != 0) {
        return from_win32("resolve " + std::string(address), static_cast<DWORD>(rc));
    }
    std::optional<Error> last_error;
    for (const addrinfo* candidate = results; candidate != nullptr;
         candidate = candidate->ai_next) {
        auto impl = std::make_unique<Impl>();
        impl->socket = new_socket(candidate->ai_family);
        if (impl->socket == INVALID_SOCKET) {
            last_error = socket_error("socket");
            continue;
        }
        if (::bind(impl->socket, candidate->ai_addr, static_cast<int>(candidate->ai_addrlen)) !=
                0 ||
            ::listen(impl->socket, backlog) != 0) {
            last_error = socket_error("bind " + std::string(address));
            continue;
        }
        ::freeaddrinfo(results);
        return TcpListener(std::move(impl));
    }
    ::freeaddrinfo(results);
    if (last_error) return *last_error;
    return Error(ErrorKind::invalid_input, "could not resolve to any addresses");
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

Result<bool> TcpListener::wait_readable(int timeout_ms) const {
    if (!*this) return Error(ErrorKind::invalid_input, "listener is closed");
    WSAPOLLFD poll_fd{impl_->socket, POLLRDNORM, 0};
    const int ready = ::WSAPoll(&poll_fd, 1, timeout_ms);
    if (ready == SOCKET_ERROR) return socket_error("WSAPoll");
    return ready > 0;
}

Result<TcpStream> TcpListener::accept() {
    if (!*this) return Error(ErrorKind::invalid_input, "listener is closed");
    while (true) {
        SOCKET s = ::accept(impl_->socket, nullptr, nullptr);
        if (s == INVALID_SOCKET) {
            if (::WSAGetLastError() == WSAEINTR) continue;
            return socket_error("accept");
        }
        // Accepted sockets copy the listener's options but not necessarily
        // its handle flags; make sure no child inherits this one.
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        auto impl = std::make_unique<TcpStream::Impl>();
        impl->socket = s;
        return TcpStream(std::move(impl));
    }
}

void TcpListener::close() {
    impl_.reset();
}

}  // namespace vqs::platform
