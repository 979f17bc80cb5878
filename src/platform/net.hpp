// Loopback TCP: a listening socket, connected streams, connect with a
// timeout and the readiness wait. Sockets are move-only RAII handles; the
// native SOCKET / file descriptor never leaves the platform layer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vqs/result.hpp>
#include "platform/socket_address.hpp"

namespace vqs::platform {

// One end of a TCP connection: an IPv4 (first 4 bytes) or IPv6 address in
// network byte order, and the port.
struct SocketEnd {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    friend bool operator==(const SocketEnd&, const SocketEnd&) = default;
};

struct ConnectionEnds {
    SocketEnd local;
    SocketEnd peer;
};

class TcpStream {
public:
    TcpStream();
    TcpStream(TcpStream&&) noexcept;
    TcpStream& operator=(TcpStream&&) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    explicit operator bool() const;

    // Connects to `address` ("a.b.c.d:port" or "[v6]:port"); fails when the
    // text does not parse (ErrorKind::invalid_input), the peer refuses, or
    // nothing answers within `timeout` (ErrorKind::timed_out). The stream is
    // in blocking mode afterwards with no read or write timeout.
    static Result<TcpStream> connect(std::string_view address, std::chrono::milliseconds timeout);

    // One read of up to `size` bytes; 0 means the peer closed. Interrupted
    // calls are retried. With a read deadline set, ErrorKind::timed_out once
    // it passes.
    Result<std::size_t> read_some(void* buffer, std::size_t size);

    // One write of up to `size` bytes; interrupted calls are retried. A peer
    // that has gone away gives an error, never a signal.
    Result<std::size_t> write_some(const void* buffer, std::size_t size);

    // From now on read_some and write_some fail with ErrorKind::would_block
    // instead of waiting (unless a read deadline is set, which waits first).
    Status set_nonblocking();

    // Every later read fails with ErrorKind::timed_out once `deadline` has
    // passed (a whole-frame bound, not a per-call timeout).
    void set_read_deadline(std::chrono::steady_clock::time_point deadline);

    // Sends the end of the stream (shutdown of the sending side): the far
    // end reads 0 while this end stays open and can still read.
    Status shutdown_write();

    void close();

    // This end and the far end of the connection (getsockname and
    // getpeername), for asking the system who owns the far end.
    Result<ConnectionEnds> ends() const;

    struct Impl;

private:
    explicit TcpStream(std::unique_ptr<Impl> impl);
    friend class TcpListener;
    friend struct ReadinessWait;
    std::unique_ptr<Impl> impl_;
};

class TcpListener {
public:
    TcpListener();
    TcpListener(TcpListener&&) noexcept;
    TcpListener& operator=(TcpListener&&) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();

    explicit operator bool() const;

    // Resolves `address` (e.g. "127.0.0.1:0") and binds the first address
    // that works, listening with `backlog`. The error message is the last
    // system error's text (or "could not resolve to any addresses").
    static Result<TcpListener> bind(std::string_view address, int backlog);

    // The bound address in its usual text form ("127.0.0.1:54321").
    Result<std::string> local_address() const;

    // Waits up to `timeout_ms` for a pending connection (normal data
    // readable: poll/WSAPoll with POLLRDNORM). True when one is waiting;
    // false on timeout; an error when the wait itself failed.
    Result<bool> wait_readable(int timeout_ms) const;

    // Accepts one connection (blocking).
    Result<TcpStream> accept();

    // Accepts a connection already waiting in the queue, without blocking:
    // none when the queue is empty. The stream is non-blocking.
    Result<std::optional<TcpStream>> try_accept();

    void close();

    struct Impl;

private:
    explicit TcpListener(std::unique_ptr<Impl> impl);
    friend struct ReadinessWait;
    std::unique_ptr<Impl> impl_;
};

// What one readiness wait found: whether `listener` has a connection
// waiting, and the indexes of the streams with something to read (data, the
// end of the stream, or an error to report).
struct Readiness {
    bool listener = false;
    std::vector<std::size_t> streams;
};

// Waits up to `timeout_ms` (0: just look) until `listener` (may be null) or
// any of `streams` is readable: one poll / WSAPoll over all of them. A
// signal cutting the wait short gives an empty result.
Result<Readiness> wait_readable(const TcpListener* listener,
                                const std::vector<const TcpStream*>& streams, int timeout_ms);

}  // namespace vqs::platform
