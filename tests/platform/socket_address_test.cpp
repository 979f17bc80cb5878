// The one socket-address parser both backends use: what it accepts, the
// bytes, port and scope it reads, and what it refuses.
#include "platform/socket_address.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vqs::platform {
namespace {

using namespace std::string_literals;

TEST(SocketAddressTest, ReadsAddressBytesPortAndScope) {
    const struct {
        std::string text;
        bool v6;
        std::array<std::uint8_t, 16> bytes;
        std::uint16_t port;
        std::uint32_t scope;
    } cases[] = {
        {"127.0.0.1:54321", false, {127, 0, 0, 1}, 54321, 0},
        {"0.0.0.0:0", false, {}, 0, 0},
        {"[::1]:8080", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8080, 0},
        {"[::]:65535", true, {}, 65535, 0},
        {"[2001:db8::ff00:42:8329]:443",
         true,
         {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0x00, 0x42, 0x83, 0x29},
         443,
         0},
        {"[1:2:3:4:5:6:7:8]:1", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, 1, 0},
        {"[1::]:2", true, {0, 1}, 2, 0},
        {"[::ffff:127.0.0.1]:80",
         true,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
         80,
         0},
        // A scoped link-local literal: both backends connect to it the same way.
        {"[fe80::1%2]:9000", true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9000, 2},
        {"[fe80::1%4294967295]:1",
         true,
         {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         1,
         4294967295u},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_socket_address(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->v6, c.v6) << c.text;
        EXPECT_EQ(parsed->bytes, c.bytes) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
        EXPECT_EQ(parsed->scope_id, c.scope) << c.text;
    }
}

TEST(SocketAddressTest, RefusesAnythingButALiteralWithAPort) {
    const std::string refused[] = {
        "01.2.3.4:80",        // leading zero (octal to some parsers)
        "1.2.3.4:080x",       //
        "[fe80::1%]:80",      // empty scope
        "[fe80::1%eth0]:80",  // named scopes need the OS
        "[fe80::1%4294967296]:80",
        "[1:2:3:4:5:6:7:8:9]:80",
        "[1:2:3:4:5:6:7]:80",
        "[1::2::3]:80",
        "[:1::]:80",
        "[1::1:]:80",
        "[12345::]:80",
        "[::g]:80",
        "[1:2:3:4:5:6:7:1.2.3.4]:80",
        "[::1.2.3]:80",
        "[]:80",
        "[::1]:",
        "1.2.3.4:80:80",
        "1.2.3.4%1:80",
        "[::1%2\0]:80"s,
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(parse_socket_address(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace vqs::platform
