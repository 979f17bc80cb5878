// Message frames over real loopback TCP connections.
#include "common/registry/frame.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness/raw_frames.hpp"
#include "harness/test_home.hpp"
#include "platform/net.hpp"

namespace vqs {
namespace {

using platform::TcpListener;
using platform::TcpStream;

// A connected pair on 127.0.0.1: `client` writes, `server` reads.
struct SocketPair {
    TcpStream client;
    TcpStream server;
};

// Port 0 lets the system pick a free port, which local_address() then reports. The connect can
// finish before accept() is called because the kernel completes the handshake in the listen queue,
// so one thread can do both. A failed step returns the pair with its streams unset; callers
// therefore test both before use.
SocketPair make_pair() {
    SocketPair pair;
    auto listener = TcpListener::bind("127.0.0.1:0", 8);
    EXPECT_OK(listener);
    if (!listener) return pair;
    auto address = listener->local_address();
    EXPECT_OK(address);
    if (!address) return pair;
    auto client = TcpStream::connect(*address, std::chrono::seconds(5));
    EXPECT_OK(client);
    if (!client) return pair;
    auto server = listener->accept();
    EXPECT_OK(server);
    if (!server) return pair;
    pair.client = std::move(*client);
    pair.server = std::move(*server);
    return pair;
}

using test::be32;
using test::write_raw;

// Everything the peer sends until it closes.
std::string read_to_end(TcpStream& stream) {
    std::string out;
    char buffer[4096];
    for (;;) {
        // A read error ends the loop just like a close, so the bytes gathered so far come back
        // either way and the caller's comparison shows what is absent.
        auto got = stream.read_some(buffer, sizeof buffer);
        if (!got || *got == 0) return out;
        out.append(buffer, *got);
    }
}

// The header line appears only for a non-empty sender, while the closing newline is added even to
// an empty body. Newlines inside the body pass through unescaped.
TEST(FrameTest, FrameText) {
    EXPECT_EQ(frame_text("alice", "hi"), "__REPLY_TO__:alice\nhi\n");
    EXPECT_EQ(frame_text("", "hi"), "hi\n");
    EXPECT_EQ(frame_text("", ""), "\n");
    EXPECT_EQ(frame_text("a", "x\ny"), "__REPLY_TO__:a\nx\ny\n");
}

TEST(FrameTest, WriteFrameBytesOnTheWire) {
    struct Case {
        std::string reply_to;
        std::string body;
        std::string wire;
    };
    const Case cases[] = {
        {"", "hi", std::string("\0\0\0\x03hi\n", 7)},
        {"bob", "yo", std::string("\0\0\0\x14__REPLY_TO__:bob\nyo\n", 24)},
        {"", "", std::string("\0\0\0\x01\n", 5)},
    };
    for (const Case& c : cases) {
        SocketPair pair = make_pair();
        ASSERT_TRUE(pair.client && pair.server);
        ASSERT_OK(write_frame(pair.client, c.reply_to, c.body));
        // read_to_end() returns only once the stream ends, so without this close the test would
        // hang.
        pair.client.close();
        EXPECT_EQ(read_to_end(pair.server), c.wire) << c.body;
    }
}

// read_frame() hands back the whole text, header line and final newline included, so the
// expectation is frame_text() and not the bare body.
TEST(FrameTest, RoundTrip) {
    const std::string bodies[] = {"hello", "", "multi\nline\r\n", "caf\xC3\xA9 \xE2\x9C\x93"};
    for (const std::string& body : bodies) {
        for (const char* reply_to : {"", "sender-1"}) {
            SocketPair pair = make_pair();
            ASSERT_TRUE(pair.client && pair.server);
            ASSERT_OK(write_frame(pair.client, reply_to, body));
            auto text = read_frame(pair.server);
            ASSERT_OK(text);
            EXPECT_EQ(*text, frame_text(reply_to, body));
        }
    }
}

// The limit is inclusive: 16777216 bytes pass and one more is refused. 0xFFFFFFFF must be reported
// as 4294967295, which a signed length would not give.
TEST(FrameTest, LengthLimits) {
    struct Case {
        std::uint32_t length;
        bool accepted;
    };
    const Case cases[] = {
        {0, true},
        {16777216, true},
        {16777217, false},
        {0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        SocketPair pair = make_pair();
        ASSERT_TRUE(pair.client && pair.server);
        // Accepted lengths get their payload; refused ones get a marker that
        // must still be unread after the refusal.
        const std::string payload = c.accepted ? std::string(c.length, 'a') : std::string("xyz");
        // The largest payload is more than socket buffers can be relied on to hold, so writing it
        // from the reading thread could block with nobody draining the connection.
        std::thread writer([&] {
            EXPECT_OK(write_raw(pair.client, be32(c.length) + payload));
            pair.client.close();
        });
        auto text = read_frame(pair.server);
        if (c.accepted) {
            ASSERT_OK(text);
            EXPECT_EQ(text->size(), c.length);
            EXPECT_EQ(*text, payload);
        } else {
            ASSERT_FALSE(text.ok());
            EXPECT_EQ(text.error().kind, ErrorKind::invalid_data);
            EXPECT_EQ(text.error().message,
                      "Message too large: " + std::to_string(c.length) + " bytes");
            EXPECT_EQ(read_to_end(pair.server), "xyz");
        }
        // The writer uses the pair and the payload by reference, so it has to finish before this
        // iteration destroys them.
        writer.join();
    }
}

// A close before the first byte is the same error as one in mid-frame, not an empty message. The
// last case promises ten bytes and delivers four.
TEST(FrameTest, StreamEndingEarly) {
    const std::string partials[] = {
        std::string(),           // nothing at all
        std::string("\0\0", 2),  // half a length
        be32(10) + "abcd",       // part of the text
    };
    for (const std::string& partial : partials) {
        SocketPair pair = make_pair();
        ASSERT_TRUE(pair.client && pair.server);
        ASSERT_OK(write_raw(pair.client, partial));
        pair.client.close();
        auto text = read_frame(pair.server);
        ASSERT_FALSE(text.ok()) << partial.size();
        EXPECT_EQ(text.error().kind, ErrorKind::unexpected_eof);
        EXPECT_EQ(text.error().message, "failed to fill whole buffer");
    }
}

TEST(FrameTest, InvalidUtf8IsRefused) {
    // In order: a lead byte without its continuation, a byte that UTF-8 does not use, an encoded
    // surrogate, and a three-byte sequence cut after two. The prefix matches each size, so only
    // the encoding can cause the refusal.
    const std::string texts[] = {"\xC3\x28", "ok\xFF", "\xED\xA0\x80", "\xE2\x9C"};
    for (const std::string& bad : texts) {
        SocketPair pair = make_pair();
        ASSERT_TRUE(pair.client && pair.server);
        ASSERT_OK(write_raw(pair.client, be32(static_cast<std::uint32_t>(bad.size())) + bad));
        auto text = read_frame(pair.server);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().kind, ErrorKind::invalid_data);
    }
}

TEST(FrameTest, ReadDeadlineEndsASilentStream) {
    SocketPair pair = make_pair();
    ASSERT_TRUE(pair.client && pair.server);
    // Two of five promised bytes arrive and the client stays open, so neither data nor a close can
    // end the read; the deadline must.
    ASSERT_OK(write_raw(pair.client, be32(5) + "ab"));
    pair.server.set_read_deadline(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    auto text = read_frame(pair.server);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind, ErrorKind::timed_out);
    // The bound is far above the 200 ms deadline to tolerate a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vqs
