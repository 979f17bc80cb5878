// The message frame: a 4-byte big-endian length, then that many bytes of
// UTF-8 text. One frame per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vqs/result.hpp>
#include "platform/net.hpp"

namespace vqs {

inline constexpr std::uint32_t k_max_frame_bytes = 16777216;

// The frame text the send path writes: "__REPLY_TO__:{reply_to}\n{body}\n",
// or "{body}\n" when `reply_to` is empty.
std::string frame_text(std::string_view reply_to, std::string_view body);

Status write_frame(platform::TcpStream& stream, std::string_view reply_to, std::string_view body);

// Errors: "failed to fill whole buffer" (ErrorKind::unexpected_eof),
// "Message too large: {} bytes" and invalid UTF-8 (ErrorKind::invalid_data),
// or the stream's own error (a read deadline gives ErrorKind::timed_out).
Result<std::string> read_frame(platform::TcpStream& stream);

// For a reader that takes a frame in pieces as they arrive: given the bytes
// received so far, how many more complete the frame (0: it is whole), or
// "Message too large: {} bytes" as soon as the length is known to exceed the
// limit.
Result<std::size_t> frame_bytes_missing(std::string_view received);

// The text of a whole frame received in pieces (the length header dropped),
// or the invalid-UTF-8 error read_frame gives.
Result<std::string> frame_text_of(std::string_view received);

}  // namespace vqs
