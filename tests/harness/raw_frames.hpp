// Writing raw bytes to a socket, for tests that send frames by hand
// (including malformed ones that write_frame would never produce).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vqs/result.hpp>
#include "platform/net.hpp"

namespace vqs::test {

// Writes every byte of `bytes`, looping over short writes.
inline Status write_raw(platform::TcpStream& stream, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = stream.write_some(bytes.data(), bytes.size());
        if (!written) return written.error();
        bytes.remove_prefix(*written);
    }
    return {};
}

// `n` as four big-endian bytes: a frame's length field.
inline std::string be32(std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                       static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

}  // namespace vqs::test
