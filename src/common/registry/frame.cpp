// The message frame over a connected TCP stream.
#include "common/registry/frame.hpp"

#include <array>
#include <cstddef>

#include "support/text.hpp"

namespace vqs {
namespace {

Status write_all(platform::TcpStream& stream, const char* data, std::size_t size) {
    while (size > 0) {
        auto written = stream.write_some(data, size);
        if (!written) return written.error();
        // A stream that takes nothing will never take the rest either.
        if (*written == 0) return Error(ErrorKind::other, "failed to write whole buffer");
        data += *written;
        size -= *written;
    }
    return {};
}

Status read_exact(platform::TcpStream& stream, char* data, std::size_t size) {
    while (size > 0) {
        auto got = stream.read_some(data, size);
        if (!got) return got.error();
        if (*got == 0) return Error(ErrorKind::unexpected_eof, "failed to fill whole buffer");
        data += *got;
        size -= *got;
    }
    return {};
}

}  // namespace

std::string frame_text(std::string_view reply_to, std::string_view body) {
    std::string text;
    if (!reply_to.empty()) {
        text.reserve(13 + reply_to.size() + body.size() + 2);
        text += "__REPLY_TO__:";
        text += reply_to;
        text += '\n';
    } else {
        text.reserve(body.size() + 1);
    }
    text += body;
    text += '\n';
    return text;
}

Status write_frame(platform::TcpStream& stream, std::string_view reply_to, std::string_view body) {
    const std::string text = frame_text(reply_to, body);
    // Only the low 32 bits of the length go out; the reader enforces the limit.
    const auto length = static_cast<std::uint32_t>(text.size());
    const std::array<char, 4> header = {
        static_cast<char>((length >> 24) & 0xFF), static_cast<char>((length >> 16) & 0xFF),
        static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
    if (auto s = write_all(stream, header.data(), header.size()); !s) return s;
    return write_all(stream, text.data(), text.size());
}

Result<std::string> read_frame(platform::TcpStream& stream) {
    std::array<char, 4> header{};
    if (auto s = read_exact(stream, header.data(), header.size()); !s) return s.error();
    std::uint32_t length = 0;
    for (const char byte : header) {
        length = (length << 8) | static_cast<unsigned char>(byte);
    }
    // Refuse before allocating or reading: the length comes from the peer.
    if (length > k_max_frame_bytes) {
        return Error(ErrorKind::invalid_data,
                     "Message too large: " + std::to_string(length) + " bytes");
    }
    std::string text(length, '\0');
    if (auto s = read_exact(stream, text.data(), text.size()); !s) return s.error();
    if (!is_valid_utf8(text)) {
        return Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
    }
    return text;
}

}  // namespace vqs
