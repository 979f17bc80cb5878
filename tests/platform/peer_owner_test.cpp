// Who owns the far end of a loopback connection: the real lookup on real
// sockets, another user's process when the tests run with full rights, and
// the /proc/net/tcp reading on fixture tables.
#include "platform/peer_owner.hpp"

#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/console.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/text.hpp"

namespace vqs::platform {
namespace {

using namespace std::chrono_literals;

// The unprivileged account every Linux system has.
constexpr std::uint32_t k_nobody = 65534;

struct Pair {
    TcpListener listener;
    TcpStream client;
    TcpStream accepted;
};

Pair connected_pair() {
    Pair pair;
    auto listener = TcpListener::bind("127.0.0.1:0", 8);
    EXPECT_OK(listener);
    if (!listener) return pair;
    pair.listener = std::move(*listener);
    auto client = TcpStream::connect(*pair.listener.local_address(), 5s);
    EXPECT_OK(client);
    if (!client) return pair;
    pair.client = std::move(*client);
    auto accepted = pair.listener.accept();
    EXPECT_OK(accepted);
    if (accepted) pair.accepted = std::move(*accepted);
    return pair;
}

// args: uid, address. Connects as that user and holds the connection until
// the far end closes it (bounded).
VQS_CHILD_MODE(peer_owner_connect_as) {
    if (args.size() != 2) return 99;
    const auto uid = static_cast<std::uint32_t>(std::stoul(args[0]));
    if (!become_user(uid, uid)) return 98;
    auto stream = TcpStream::connect(args[1], 5s);
    if (!stream) return 97;
    stream->set_read_deadline(std::chrono::steady_clock::now() + 20s);
    char byte = 0;
    (void)stream->read_some(&byte, 1);
    return 0;
}

// args: uid. Listens on 127.0.0.1 as that user, prints the address, and
// holds the one connection it gets until the far end closes it (bounded).
VQS_CHILD_MODE(peer_owner_listen_as) {
    if (args.size() != 1) return 99;
    const auto uid = static_cast<std::uint32_t>(std::stoul(args[0]));
    if (!become_user(uid, uid)) return 98;
    auto listener = TcpListener::bind("127.0.0.1:0", 8);
    if (!listener) return 97;
    if (!write_stdout(*listener->local_address() + "\n")) return 96;
    const auto ready = listener->wait_readable(20000);
    if (!ready || !*ready) return 20;
    auto stream = listener->accept();
    if (!stream) return 95;
    stream->set_read_deadline(std::chrono::steady_clock::now() + 20s);
    char byte = 0;
    (void)stream->read_some(&byte, 1);
    return 0;
}

TEST(PeerOwnerTest, AConnectionFromThisProcessIsTheSameUser) {
    Pair pair = connected_pair();
    ASSERT_TRUE(pair.accepted);
    const auto ends = pair.accepted.ends();
    ASSERT_OK(ends);
    const auto client_ends = pair.client.ends();
    ASSERT_OK(client_ends);
    EXPECT_EQ(ends->peer, client_ends->local);
    EXPECT_EQ(ends->local, client_ends->peer);
    // Where owners may be hidden (Wine), the lookup may name none, but never
    // another user; everywhere else it must find this user.
    const PeerOwner owner = peer_owner(pair.accepted);
    if (connection_owners_hidden()) {
        EXPECT_NE(owner, PeerOwner::other_user);
    } else {
        EXPECT_EQ(owner, PeerOwner::same_user);
    }
}

TEST(PeerOwnerTest, AConnectionFromAnotherUserIsTheOtherUser) {
    if (!is_superuser()) GTEST_SKIP() << "needs the rights to run a process as another user";
    auto listener = TcpListener::bind("127.0.0.1:0", 8);
    ASSERT_OK(listener);
    auto child = ChildProcess::start(
        test::self_executable(), {"--vqs-child", "peer_owner_connect_as", std::to_string(k_nobody),
                                  *listener->local_address()});
    ASSERT_OK(child);
    auto ready = listener->wait_readable(10000);
    ASSERT_OK(ready);
    ASSERT_TRUE(*ready) << "the child did not connect";
    auto accepted = listener->accept();
    ASSERT_OK(accepted);
    EXPECT_EQ(peer_owner(*accepted), PeerOwner::other_user);
    accepted->close();
    EXPECT_EQ(child->wait_for(20s), 0);
}

TEST(PeerOwnerTest, AClosedStreamHasNoKnownOwner) {
    Pair pair = connected_pair();
    pair.accepted.close();
    EXPECT_EQ(peer_owner(pair.accepted), PeerOwner::unknown);
}

TEST(PeerOwnerTest, TheListenerThisProcessReachedIsItsOwn) {
    auto listener = TcpListener::bind("127.0.0.1:0", 8);
    ASSERT_OK(listener);
    auto client = TcpStream::connect(*listener->local_address(), 5s);
    ASSERT_OK(client);
    // Asked before the connection is accepted, as a sender asks.
    const PeerOwner owner = listener_owner(*client);
    if (connection_owners_hidden()) {
        EXPECT_NE(owner, PeerOwner::other_user);
    } else {
        EXPECT_EQ(owner, PeerOwner::same_user);
    }
}

TEST(PeerOwnerTest, AListenerOfAnotherUserIsTheOtherUser) {
    if (!is_superuser()) GTEST_SKIP() << "needs the rights to run a process as another user";
    test::TestHome home;
    const auto out = home.root() / "listener.out";
    ChildOptions options;
    options.stdout_file = out;
    auto child = ChildProcess::start(
        test::self_executable(), {"--vqs-child", "peer_owner_listen_as", std::to_string(k_nobody)},
        options);
    ASSERT_OK(child);
    std::string address;
    ASSERT_TRUE(test::wait_until([&] {
        address = test::read_text(out);
        return address.ends_with("\n");
    })) << "the child did not listen";
    address.pop_back();
    auto client = TcpStream::connect(address, 5s);
    ASSERT_OK(client);
    EXPECT_EQ(listener_owner(*client), PeerOwner::other_user);
    client->close();
    EXPECT_EQ(child->wait_for(20s), 0);
}

// The session's process list is how the user of a process whose token is
// closed to the listener (an elevated sender) is still learnt: for this
// process it must name this process's user, and for no process at all it
// must name nobody.
TEST(PeerOwnerTest, TheProcessListNamesThisUserForThisProcess) {
    const auto listed = listed_process_owner(current_pid());
    if (os_family() == OsFamily::posix) {
        EXPECT_FALSE(listed.ok());
        GTEST_SKIP() << "no process list naming users here: " << listed.error().message;
    }
    if (!listed && connection_owners_hidden()) {
        GTEST_SKIP() << "this Windows layer does not name users in the session's process list: "
                     << listed.error().message;
    }
    ASSERT_OK(listed);
    EXPECT_EQ(*listed, PeerOwner::same_user);
    // Windows numbers processes in fours: an odd pid is nobody's.
    const auto nobody = listed_process_owner(0xfffffff1u);
    EXPECT_FALSE(nobody.ok()) << "named " << static_cast<int>(*nobody);
}

SocketEnd v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SocketEnd end;
    end.address[0] = a;
    end.address[1] = b;
    end.address[2] = c;
    end.address[3] = d;
    end.port = port;
    return end;
}

// As the kernel prints it on a little-endian machine (x86, arm64).
constexpr std::string_view k_table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "2002 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:D432 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 "
    "0 3 0000000000000000\n"
    "   3: 0100007F:D433 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 "
    "3003 1 0000000000000000 20 4 30 10 -1\n";

TEST(PeerOwnerTest, ProcNetTcpRowsGiveTheOwnerOfTheExactPair) {
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "fixture in little-endian form";
    const SocketEnd server = v4(127, 0, 0, 1, 8080);
    struct Case {
        std::uint16_t client_port;
        std::optional<std::uint32_t> uid;
        const char* why;
    };
    const Case cases[] = {
        {0xD431, 1000u, "an established connection of uid 1000"},
        {0xD433, 65534u, "another row of the same table"},
        {0xD432, std::nullopt, "TIME_WAIT: inode 0, no process holds it"},
        {0xD434, std::nullopt, "no such row"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(owner_uid_in_proc_net_tcp(k_table, v4(127, 0, 0, 1, c.client_port), server),
                  c.uid)
            << c.why;
    }
    // The pair is directional: the server's own row is not the client's.
    EXPECT_EQ(owner_uid_in_proc_net_tcp(k_table, server, v4(127, 0, 0, 1, 0xD431)), std::nullopt);
    EXPECT_EQ(owner_uid_in_proc_net_tcp("", server, server), std::nullopt);
}

// Listening sockets as the kernel prints them (little-endian): 127.0.0.1:8080
// of uid 0, 0.0.0.0:8081 of uid 65534, one no file holds any more, and an
// established connection on 8080 of uid 1000 that is no listener.
constexpr std::string_view k_listen_table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "1001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 "
    "1002 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "0 1 0000000000000000 100 0 0 10 0\n"
    "   3: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "2002 1 0000000000000000 20 4 30 10 -1\n";

TEST(PeerOwnerTest, ProcNetTcpListenersOnTheAddressOrTheWildcard) {
    if (std::endian::native != std::endian::little) GTEST_SKIP() << "fixture in little-endian form";
    const auto reaching = [](std::uint16_t port) {
        return std::vector<SocketEnd>{v4(127, 0, 0, 1, port), v4(0, 0, 0, 0, port)};
    };
    struct Case {
        std::uint16_t port;
        std::vector<std::uint32_t> uids;
        const char* why;
    };
    const Case cases[] = {
        {8080, {0u}, "the listener on the address, not the connection beside it"},
        {8081, {65534u}, "a wildcard listener takes the connection too"},
        {8082, {}, "a listening socket no file holds has no owner"},
        {8083, {}, "nothing listens there"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listener_uids_in_proc_net_tcp(k_listen_table, reaching(c.port)), c.uids) << c.why;
    }
}

}  // namespace
}  // namespace vqs::platform
