// The listener's loopback endpoint: a TCP socket on 127.0.0.1 registered in
// the agent registry; one frame per accepted connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.hpp"
#include "support/result.hpp"

namespace vqs {

// How long a connection may take to deliver its whole frame before it is
// dropped; a silent sender must not hold the loop.
inline constexpr std::chrono::milliseconds k_frame_deadline{2000};

struct MessageEndpoint {
    std::string id;
    std::filesystem::path wyxery;
    std::filesystem::path info_path;
    std::uint32_t wait_ms = 0;
    platform::TcpListener socket;
    bool closed = false;

    MessageEndpoint() = default;
    MessageEndpoint(MessageEndpoint&&) noexcept;
    MessageEndpoint& operator=(MessageEndpoint&&) noexcept;
    MessageEndpoint(const MessageEndpoint&) = delete;
    MessageEndpoint& operator=(const MessageEndpoint&) = delete;
    // End of life: close_endpoint() unless closed, then the socket closes.
    // An endpoint without a socket (default-constructed, moved from) was
    // never started and does nothing. Move assignment discards the target
    // the same way before taking over `other`.
    ~MessageEndpoint();
};

// Binds 127.0.0.1:0 (backlog 128) and registers the address. Errors are the
// texts "Failed to bind TCP listener: ...", "Failed to get local address: ..."
// or "Failed to register address: ...".
Result<MessageEndpoint> start_endpoint(std::string_view id, std::chrono::nanoseconds wait);

// Accepts one connection and reads one frame; none on any failure.
std::optional<std::string> receive_one(MessageEndpoint& endpoint);

// Registry row removed; session record untouched.
void unregister_endpoint(MessageEndpoint& endpoint);

// Registry row removed and session record marked busy.
void close_endpoint(MessageEndpoint& endpoint);

}  // namespace vqs
