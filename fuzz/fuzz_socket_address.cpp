// The socket-address check the send path applies to a registry row before
// connecting: any bytes are accepted or refused without a crash, and an
// accepted address is printable text (no NUL byte: the address is handed to
// C functions that would stop there) ending in its port's digits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/net.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!vqs::platform::is_socket_address(text)) return 0;
    VQS_FUZZ_CHECK(!text.empty());
    VQS_FUZZ_CHECK(text.back() >= '0' && text.back() <= '9');
    for (const char c : text) VQS_FUZZ_CHECK(c > ' ' && c != '\x7f');
    return 0;
}
