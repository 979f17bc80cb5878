// Loopback TCP: binding, local addresses, connect/accept round trips, the
// readiness wait, refused connections, read deadlines and address parsing.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/net.hpp"

namespace vqs::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exercises the TCP listener and stream types over loopback, with both ends of every connection
// held by the same test. The usual path is to bind port 0, read the real address back from the
// listener, connect to that text, then accept. A connect completes once the connection is queued
// at the listener, which is why one thread can connect first and accept afterwards. The small
// helpers record a failed step as a test failure and hand back an empty listener or string, so the
// calling test continues into its own checks.
TcpListener bind_loopback() {
    auto listener = TcpListener::bind("127.0.0.1:0", 128);
    EXPECT_TRUE(listener.ok()) << (listener.ok() ? "" : listener.error().message);
    return listener.ok() ? std::move(listener.value()) : TcpListener();
}

std::string address_of(const TcpListener& listener) {
    const auto address = listener.local_address();
    EXPECT_TRUE(address.ok());
    return address.ok() ? *address : std::string();
}

// One write may take only part of the text, so the loop drops the accepted prefix and offers the
// rest. A failed assertion leaves only this helper, not the test that called it.
void write_all(TcpStream& stream, std::string_view text) {
    while (!text.empty()) {
        const auto n = stream.write_some(text.data(), text.size());
        ASSERT_OK(n);
        text.remove_prefix(*n);
    }
}

// Reads until `size` bytes arrived or the peer closed.
std::string read_up_to(TcpStream& stream, std::size_t size) {
    std::string text;
    char buffer[256];
    while (text.size() < size) {
        // The request is capped at what is still missing, so later bytes stay in the stream: with
        // size 16 and 10 bytes read, the next call asks for at most 6.
        const auto n = stream.read_some(buffer, std::min(sizeof buffer, size - text.size()));
        // An error and an end of stream both stop the loop, and the short text then shows up in
        // the caller's comparison.
        if (!n.ok() || *n == 0) break;
        text.append(buffer, *n);
    }
    return text;
}

TEST(NetTest, BindOnLoopbackPortZeroGetsASystemChosenPort) {
    auto listener = bind_loopback();
    ASSERT_TRUE(static_cast<bool>(listener));
    const std::string address = address_of(listener);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    const int port = std::stoi(address.substr(10));
    EXPECT_GT(port, 0);
    EXPECT_LE(port, 65535);
    EXPECT_TRUE(is_socket_address(address));
}

TEST(NetTest, ConnectWriteAcceptReadRoundTrip) {
    auto listener = bind_loopback();
    auto client = TcpStream::connect(address_of(listener), 10s);
    ASSERT_OK(client);
    EXPECT_TRUE(static_cast<bool>(*client));
    // Nothing has been accepted yet; the bytes wait in the system's buffers until the server end
    // reads them.
    write_all(*client, "ping from client");

    auto server = listener.accept();
    ASSERT_OK(server);
    EXPECT_EQ(read_up_to(*server, 16), "ping from client");

    write_all(*server, "pong");
    EXPECT_EQ(read_up_to(*client, 4), "pong");

    // A closed peer reads as end of stream.
    server->close();
    EXPECT_FALSE(static_cast<bool>(*server));
    char byte = 0;
    const auto n = client->read_some(&byte, 1);
    ASSERT_OK(n);
    EXPECT_EQ(*n, 0u);
}

TEST(NetTest, WaitReadableReportsAPendingConnection) {
    auto listener = bind_loopback();
    // A wait that runs out is a successful result holding false, not an error.
    const auto idle = listener.wait_readable(20);
    ASSERT_OK(idle);
    EXPECT_FALSE(*idle);

    auto client = TcpStream::connect(address_of(listener), 10s);
    ASSERT_OK(client);
    const auto ready = listener.wait_readable(10000);
    ASSERT_OK(ready);
    EXPECT_TRUE(*ready);
    EXPECT_OK(listener.accept());
}

TEST(NetTest, ConnectToAClosedPortFails) {
    std::string address;
    {
        // The inner scope ends the listener's life before the connect, while its address text is
        // kept outside. The port was just in use, so it is a likely one to have no listener.
        auto listener = bind_loopback();
        address = address_of(listener);
    }
    const auto stream = TcpStream::connect(address, 5s);
    ASSERT_FALSE(stream.ok());
    // Systems differ here: an attempt may be refused at once or go unanswered until the 5 second
    // limit.
    EXPECT_TRUE(stream.error().kind == ErrorKind::connection_refused ||
                stream.error().kind == ErrorKind::timed_out)
        << stream.error().message;
}

TEST(NetTest, ConnectRejectsTextThatIsNotASocketAddress) {
    for (const char* text : {"abc", "127.0.0.1", "localhost:80", "127.0.0.1:70000", ""}) {
        const auto stream = TcpStream::connect(text, 1s);
        ASSERT_FALSE(stream.ok()) << text;
        EXPECT_EQ(stream.error().kind, ErrorKind::invalid_input) << text;
    }
}

TEST(NetTest, ReadDeadlineEndsAReadFromASilentPeer) {
    auto listener = bind_loopback();
    auto client = TcpStream::connect(address_of(listener), 10s);
    ASSERT_OK(client);
    auto server = listener.accept();
    ASSERT_OK(server);

    // The deadline is a point in time rather than a timeout per read, so it still applies to the
    // second read below.
    server->set_read_deadline(Clock::now() + 100ms);
    char buffer[8];
    const auto started = Clock::now();
    const auto n = server->read_some(buffer, sizeof buffer);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind, ErrorKind::timed_out);
    // The clock is started just after the deadline was computed, so slightly under 100 ms may be
    // measured; 90 ms leaves room for that.
    EXPECT_GE(Clock::now() - started, 90ms);

    // Past the deadline every read fails, even with data waiting.
    write_all(*client, "late");
    const auto later = server->read_some(buffer, sizeof buffer);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().kind, ErrorKind::timed_out);
}

TEST(NetTest, ReadDeadlineLetsDataThatArrivesInTimeThrough) {
    auto listener = bind_loopback();
    auto client = TcpStream::connect(address_of(listener), 10s);
    ASSERT_OK(client);
    auto server = listener.accept();
    ASSERT_OK(server);
    server->set_read_deadline(Clock::now() + 30s);
    // The thread uses the client by reference, so it must be joined before the client goes out of
    // scope.
    std::thread writer([&] { write_all(*client, "in time"); });
    EXPECT_EQ(read_up_to(*server, 7), "in time");
    writer.join();
}

TEST(NetTest, BindFailsOnAnAddressInUseOrUnparsable) {
    auto listener = bind_loopback();
    EXPECT_FALSE(TcpListener::bind(address_of(listener), 128).ok());
    EXPECT_FALSE(TcpListener::bind("no port here", 128).ok());
}

TEST(NetTest, ClosedSocketsReportErrors) {
    auto listener = bind_loopback();
    listener.close();
    EXPECT_FALSE(static_cast<bool>(listener));
    EXPECT_FALSE(listener.local_address().ok());
    EXPECT_FALSE(listener.wait_readable(0).ok());

    TcpStream empty;
    EXPECT_FALSE(static_cast<bool>(empty));
    char byte = 0;
    EXPECT_FALSE(empty.read_some(&byte, 1).ok());
    EXPECT_FALSE(empty.write_some(&byte, 1).ok());
}

TEST(NetTest, Ipv6LoopbackWhereAvailable) {
    auto listener = TcpListener::bind("[::1]:0", 16);
    if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback: " << listener.error().message;
    const auto address = listener->local_address();
    ASSERT_OK(address);
    EXPECT_EQ(address->rfind("[::1]:", 0), 0u) << *address;
    auto client = TcpStream::connect(*address, 10s);
    ASSERT_OK(client);
    EXPECT_OK(listener->accept());
}

TEST(NetTest, OneWaitCoversTheListenerAndEveryOpenStream) {
    auto listener = bind_loopback();
    // The result has two layers: the outer one reports errors, the inner optional is empty when no
    // connection is waiting.
    auto empty_queue = listener.try_accept();
    ASSERT_OK(empty_queue);
    EXPECT_FALSE(empty_queue->has_value());

    auto first_client = TcpStream::connect(address_of(listener), 10s);
    auto second_client = TcpStream::connect(address_of(listener), 10s);
    ASSERT_OK(first_client);
    ASSERT_OK(second_client);
    std::vector<TcpStream> accepted;
    const auto bound = Clock::now() + 10s;
    // The two connections may not become ready together, so an empty accept just goes round again,
    // until the 10 second bound.
    while (accepted.size() < 2 && Clock::now() < bound) {
        const auto ready = wait_readable(&listener, {}, 1000);
        ASSERT_OK(ready);
        auto stream = listener.try_accept();
        ASSERT_OK(stream);
        if (stream->has_value()) accepted.push_back(std::move(**stream));
    }
    ASSERT_EQ(accepted.size(), 2u);

    // Accepted streams do not block: nothing sent yet reads as would_block.
    char byte = 0;
    const auto nothing = accepted[0].read_some(&byte, 1);
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error().kind, ErrorKind::would_block);

    // These point into the vector's elements, so nothing may be added to it from here on.
    const std::vector<const TcpStream*> streams = {&accepted[0], &accepted[1]};
    const auto quiet = wait_readable(&listener, streams, 0);
    ASSERT_OK(quiet);
    EXPECT_FALSE(quiet->listener);
    EXPECT_TRUE(quiet->streams.empty());

    write_all(*second_client, "x");
    // Ready streams are reported as indexes into the list passed in. The second client connected
    // last and was accepted last, so its far end is index 1.
    const auto one = wait_readable(&listener, streams, 10000);
    ASSERT_OK(one);
    EXPECT_FALSE(one->listener);
    EXPECT_EQ(one->streams, std::vector<std::size_t>{1});

    // A closed peer counts as readable too: the read reports the end.
    first_client->close();
    // A null listener leaves only the streams to wait on. The "x" is still unread, so index 1 may
    // be reported too; the front entry must be 0.
    const auto both = wait_readable(nullptr, streams, 10000);
    ASSERT_OK(both);
    EXPECT_EQ(both->streams.front(), 0u);
    const auto end = accepted[0].read_some(&byte, 1);
    ASSERT_OK(end);
    EXPECT_EQ(*end, 0u);
}

TEST(NetTest, IsSocketAddressAcceptsOnlyIpLiteralsWithAPort) {
    using namespace std::string_literals;
    const struct {
        // A string object with the s suffix keeps the bytes after an embedded NUL, which a plain
        // literal would lose on conversion.
        std::string text;
        bool expected;
    } cases[] = {
        {"127.0.0.1:0", true},
        {"127.0.0.1:54321", true},
        {"0.0.0.0:65535", true},
        {"255.255.255.255:1", true},
        {"[::1]:8080", true},
        {"[::]:0", true},
        {"[2001:db8::ff00:42:8329]:443", true},
        {"[::ffff:127.0.0.1]:80", true},
        {"", false},
        {"abc", false},
        {"127.0.0.1", false},
        {"127.0.0.1:", false},
        {":80", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:-1", false},
        {"127.0.0.1:+80", false},
        {"127.0.0.1:8a", false},
        {"127.0.0.1: 80", false},
        {"256.0.0.1:80", false},
        {"1.2.3:80", false},
        {"1.2.3.4.5:80", false},
        {"localhost:80", false},
        {"::1:80", false},
        {"[::1]", false},
        {"[::1]80", false},
        {"[127.0.0.1]:80", false},
        {"[::1:80", false},
        {" 127.0.0.1:80", false},
        // A NUL must not cut the host short: these are not 127.0.0.1:4000 / [::]:35.
        {"127.0.0.1\0evil.example:4000"s, false},
        {"[::\0]:35"s, false},
        {"127.0.0.1:80\0"s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_socket_address(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace vqs::platform
