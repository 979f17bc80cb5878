// The message frame over a connected TCP stream.
#include "common/registry/frame.hpp"

#include <array>
#include <cstddef>

#include "common/spool/spool.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

// Sends and receives one length-prefixed text per connection. write_frame builds the text with
// frame_text and pushes header and body through write_all, which repeats short writes until
// nothing is left. A reader either lets read_frame wait for the whole frame, or collects bytes
// itself, asking frame_bytes_missing how many are due and then calling frame_text_of. Both ways
// apply the same length limit and UTF-8 check.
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

// Repeats short reads until the buffer is full. A read of 0 bytes means the peer closed the
// stream, so the rest cannot come.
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

// The big-endian length in `header` (4 bytes), refused when over the limit:
// before anything is allocated or read, since the length comes from the peer.
Result<std::uint32_t> checked_length(const char* header) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        // The cast keeps a byte such as 0xFF from being sign-extended over the bits already
        // gathered. Bytes 00 00 01 02 give 258.
        length = (length << 8) | static_cast<unsigned char>(header[i]);
    }
    // A length of exactly k_max_frame_bytes still passes.
    if (length > k_max_frame_bytes) {
        return Error(ErrorKind::invalid_data,
                     "Message too large: " + std::to_string(length) + " bytes");
    }
    return length;
}

Error invalid_utf8() {
    return Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
}

}  // namespace

std::string frame_text(std::string_view reply_to, std::string_view body) {
    std::string text = fold_reply_to(reply_to, body);
    // The newline belongs to the text and is counted in the frame's length.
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
    const auto length = checked_length(header.data());
    if (!length) return length.error();
    std::string text(*length, '\0');
    if (auto s = read_exact(stream, text.data(), text.size()); !s) return s.error();
    if (!is_valid_utf8(text)) return invalid_utf8();
    return text;
}

Result<std::size_t> frame_bytes_missing(std::string_view received) {
    // Until the header is complete the length is unknown, so only the rest of the header is asked
    // for. A caller must therefore ask again: nothing received gives 4, then a header announcing
    // 10 gives 10.
    if (received.size() < 4) return 4 - received.size();
    const auto length = checked_length(received.data());
    if (!length) return length.error();
    const std::size_t whole = 4 + static_cast<std::size_t>(*length);
    return whole > received.size() ? whole - received.size() : 0;
}

Result<std::string> frame_text_of(std::string_view received) {
    // Call this only once frame_bytes_missing has returned 0: substr throws on fewer than 4 bytes,
    // and the length is not compared again.
    std::string text(received.substr(4));
    if (!is_valid_utf8(text)) return invalid_utf8();
    return text;
}

}  // namespace vqs
