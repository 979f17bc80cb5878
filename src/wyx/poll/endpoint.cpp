// The listener's loopback endpoint and its registry row.
#include "wyx/poll/endpoint.hpp"

#include <limits>
#include <utility>

#include "common/registry/frame.hpp"
#include "common/registry/registry.hpp"
#include "common/wyxery/home.hpp"
#include "common/wyxery/session_record.hpp"

namespace vqs {
namespace {

// Whole milliseconds of `wait`, truncated; out-of-range values are clamped so
// a huge wait still means "long" rather than wrapping to a short one.
std::uint32_t to_wait_ms(std::chrono::nanoseconds wait) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    if (ms <= 0) return 0;
    if (ms > std::numeric_limits<std::uint32_t>::max()) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(ms);
}

// Only a started endpoint has a row to remove. A default-constructed one
// (a listener's slot before start-up) has no socket and empty paths; closing
// it would open a registry relative to the working directory.
bool owns_registration(const MessageEndpoint& endpoint) {
    return !endpoint.closed && static_cast<bool>(endpoint.socket);
}

}  // namespace

MessageEndpoint::MessageEndpoint(MessageEndpoint&& other) noexcept
    : id(std::move(other.id)),
      wyxery(std::move(other.wyxery)),
      info_path(std::move(other.info_path)),
      wait_ms(other.wait_ms),
      socket(std::move(other.socket)),
      closed(other.closed) {
    // The moved-from shell owns nothing: its end of life must not touch the
    // registry row or the session record that now belong to this endpoint.
    other.closed = true;
}

MessageEndpoint& MessageEndpoint::operator=(MessageEndpoint&& other) noexcept {
    if (this == &other) return *this;
    // Replacing a live endpoint discards it, with the same steps as its end of life.
    if (owns_registration(*this)) {
        try {
            close_endpoint(*this);
        } catch (...) {
        }
    }
    socket.close();
    id = std::move(other.id);
    wyxery = std::move(other.wyxery);
    info_path = std::move(other.info_path);
    wait_ms = other.wait_ms;
    socket = std::move(other.socket);
    closed = other.closed;
    other.closed = true;
    return *this;
}

MessageEndpoint::~MessageEndpoint() {
    if (owns_registration(*this)) {
        // A destructor must not throw; the closing steps are best effort anyway.
        try {
            close_endpoint(*this);
        } catch (...) {
        }
    }
    socket.close();
}

Result<MessageEndpoint> start_endpoint(std::string_view id, std::chrono::nanoseconds wait) {
    MessageEndpoint endpoint;
    endpoint.closed = true;  // nothing to undo until the row is registered
    endpoint.id = std::string(id);
    endpoint.wyxery = wyxery_dir();
    endpoint.info_path = info_json_path(id);
    endpoint.wait_ms = to_wait_ms(wait);

    auto listener = platform::TcpListener::bind("127.0.0.1:0", 128);
    if (!listener) return Error("Failed to bind TCP listener: " + listener.error().message);
    endpoint.socket = std::move(*listener);

    auto local = endpoint.socket.local_address();
    if (!local) return Error("Failed to get local address: " + local.error().message);

    if (auto s = register_agent(endpoint.id, *local, endpoint.wyxery); !s) {
        return Error("Failed to register address: " + s.error().message);
    }
    endpoint.closed = false;
    return endpoint;
}

std::optional<std::string> receive_one(MessageEndpoint& endpoint) {
    auto stream = endpoint.socket.accept();
    if (!stream) return std::nullopt;
    // The whole frame must arrive within the deadline. A sender that connects
    // and then stalls would otherwise hold the listener loop indefinitely; it
    // is dropped like any other bad frame.
    stream->set_read_deadline(std::chrono::steady_clock::now() + k_frame_deadline);
    auto text = read_frame(*stream);
    stream->close();
    if (!text) return std::nullopt;
    return std::move(*text);
}

void unregister_endpoint(MessageEndpoint& endpoint) {
    (void)unregister_agent(endpoint.id, endpoint.wyxery);
    endpoint.closed = true;
}

void close_endpoint(MessageEndpoint& endpoint) {
    (void)unregister_agent(endpoint.id, endpoint.wyxery);
    mark_session_busy(endpoint.info_path);
    endpoint.closed = true;
}

}  // namespace vqs
