// The send path against real endpoints, registry rows and spools.
#include <vqs/send.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry/frame.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/console.hpp"
#include "platform/net.hpp"
#include "platform/peer_owner.hpp"
#include "platform/process.hpp"

VQS_CHILD_MODE(send_test_exit_at_once) {
    return 0;
}

// The unprivileged account every Linux system has.
constexpr std::uint32_t k_nobody = 65534;

// Reads `stream` to its end (or for 20 s at most): the bytes it carried.
std::size_t bytes_until_end(vqs::platform::TcpStream& stream) {
    stream.set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    std::size_t total = 0;
    char buffer[256];
    while (true) {
        const auto got = stream.read_some(buffer, sizeof buffer);
        if (!got || *got == 0) break;
        total += *got;
    }
    return total;
}

// args: uid. As that user: listens on 127.0.0.1, prints the address, takes
// one connection and reads it to its end. Exits 0 when it read nothing, 10
// when it read bytes, 20 when no connection came.
VQS_CHILD_MODE(send_test_listen_as) {
    if (args.size() != 1) return 99;
    const auto uid = static_cast<std::uint32_t>(std::stoul(args[0]));
    if (!vqs::platform::become_user(uid, uid)) return 98;
    auto listener = vqs::platform::TcpListener::bind("127.0.0.1:0", 8);
    if (!listener) return 97;
    if (!vqs::platform::write_stdout(*listener->local_address() + "\n")) return 96;
    const auto ready = listener->wait_readable(20000);
    if (!ready || !*ready) return 20;
    auto stream = listener->accept();
    if (!stream) return 95;
    return bytes_until_end(*stream) == 0 ? 0 : 10;
}

namespace vqs {
namespace {

using namespace std::chrono_literals;

// The id of a process that has ended and been reaped.
std::optional<std::uint32_t> dead_pid() {
    auto child = platform::ChildProcess::start(test::self_executable(),
                                               {"--vqs-child", "send_test_exit_at_once"});
    if (!child) return std::nullopt;
    const std::uint32_t pid = child->pid();
    if (child->wait_for(std::chrono::seconds(30)) != 0) return std::nullopt;
    if (platform::process_alive(pid)) return std::nullopt;
    return pid;
}

// An address on 127.0.0.1 where nothing listens any more.
std::string refusing_address() {
    auto listener = platform::TcpListener::bind("127.0.0.1:0", 1);
    EXPECT_OK(listener);
    if (!listener) return {};
    auto address = listener->local_address();
    EXPECT_OK(address);
    return address ? *address : std::string();
}

void set_row(const std::filesystem::path& base, const std::string& id, const std::string& address,
             std::uint32_t pid) {
    auto db = open_registry(base);
    ASSERT_OK(db);
    auto stmt = db->prepare("INSERT OR REPLACE INTO agents VALUES (?1, ?2, ?3, 'x')");
    ASSERT_OK(stmt);
    ASSERT_OK(stmt->bind(1, std::string_view(id)));
    ASSERT_OK(stmt->bind(2, std::string_view(address)));
    ASSERT_OK(stmt->bind(3, static_cast<std::int64_t>(pid)));
    ASSERT_OK(stmt->step());
}

std::vector<SpoolMessage> spooled(std::string_view id) {
    auto rows = peek_undelivered(id, wyxery_dir());
    EXPECT_OK(rows);
    return rows ? *rows : std::vector<SpoolMessage>{};
}

TEST(SendTest, NoRowSpoolsWithSender) {
    test::TestHome home;
    const auto outcome = send_message("bob", "alice", "hello\nthere");
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, SendOutcome::queued);
    EXPECT_OK(send_to_agent("bob", "", "anonymous"));
    const auto rows = spooled("bob");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].from_id, "alice");
    EXPECT_EQ(rows[0].body, "hello\nthere");
    EXPECT_EQ(rows[1].from_id, "");
    EXPECT_EQ(rows[1].body, "anonymous");
    EXPECT_TRUE(spooled("alice").empty());
}

TEST(SendTest, ListeningEndpointGetsOneFrameAndSpoolStaysEmpty) {
    test::TestHome home;
    const auto base = wyxery_dir();
    auto listener = platform::TcpListener::bind("127.0.0.1:0", 8);
    ASSERT_OK(listener);
    auto address = listener->local_address();
    ASSERT_OK(address);
    ASSERT_OK(register_agent("bob", *address, base));

    const auto outcome = send_message("bob", "alice", "hi");
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, SendOutcome::delivered);

    auto ready = listener->wait_readable(10000);
    ASSERT_OK(ready);
    ASSERT_TRUE(*ready);
    auto stream = listener->accept();
    ASSERT_OK(stream);
    auto text = read_frame(*stream);
    ASSERT_OK(text);
    EXPECT_EQ(*text, "__REPLY_TO__:alice\nhi\n");
    // The sender closed after its one frame.
    char extra = 0;
    auto more = stream->read_some(&extra, 1);
    ASSERT_OK(more);
    EXPECT_EQ(*more, 0u);

    EXPECT_TRUE(spooled("bob").empty());
    EXPECT_EQ(lookup_address("bob", base), *address);
    auto next = listener->wait_readable(0);
    ASSERT_OK(next);
    EXPECT_FALSE(*next);
}

TEST(SendTest, UnreachableRecipient) {
    const auto gone = dead_pid();
    ASSERT_TRUE(gone.has_value()) << "could not obtain the id of an ended process";

    struct Case {
        const char* name;
        bool refusing_port;  // else the address text "abc"
        bool live_pid;       // this process's id, else an ended process's
        bool row_kept;
    };
    const Case cases[] = {
        {"refused_dead_pid", true, false, false},
        {"refused_live_pid", true, true, true},
        {"not_an_address_dead_pid", false, false, true},
        {"not_an_address_live_pid", false, true, true},
    };
    for (const Case& c : cases) {
        test::TestHome home;
        const auto base = wyxery_dir();
        const std::string address = c.refusing_port ? refusing_address() : std::string("abc");
        ASSERT_FALSE(address.empty());
        set_row(base, "bob", address, c.live_pid ? platform::current_pid() : *gone);

        EXPECT_OK(send_to_agent("bob", "alice", "msg"));

        const auto rows = spooled("bob");
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_EQ(rows[0].from_id, "alice") << c.name;
        EXPECT_EQ(rows[0].body, "msg") << c.name;
        EXPECT_EQ(lookup_address("bob", base).has_value(), c.row_kept) << c.name;
    }
}

// A listener that does not acknowledge in time keeps nothing from the
// sender's point of view: the message goes to the spool, and the listener
// gets a knock after that commit so that it looks there at once.
TEST(SendTest, AQueuedMessageIsFollowedByAKnock) {
    test::TestHome home;
    const auto base = wyxery_dir();
    auto listener = platform::TcpListener::bind("127.0.0.1:0", 8);
    ASSERT_OK(listener);
    auto address = listener->local_address();
    ASSERT_OK(address);
    set_row(base, "bob", *address, platform::current_pid());
    ASSERT_OK(create_home_directories(perch_dir("bob")));
    ASSERT_OK(set_acknowledges_frames("bob", platform::current_pid(), *address));

    const auto outcome = send_message("bob", "alice", "late", 100ms);
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, SendOutcome::queued);
    ASSERT_EQ(spooled("bob").size(), 1u);

    // The frame's connection first, then the knock: no byte at all.
    std::vector<std::size_t> lengths;
    for (int i = 0; i < 2; ++i) {
        auto waiting = listener->wait_readable(10'000);
        ASSERT_OK(waiting);
        ASSERT_TRUE(*waiting) << "connection " << i << " never came";
        auto stream = listener->accept();
        ASSERT_OK(stream);
        lengths.push_back(bytes_until_end(*stream));
    }
    EXPECT_GT(lengths[0], 0u);
    EXPECT_EQ(lengths[1], 0u);
}

TEST(SendTest, RowUnderADeadPidIsDeadEvenWhenItsPortAnswers) {
    const auto gone = dead_pid();
    ASSERT_TRUE(gone.has_value()) << "could not obtain the id of an ended process";
    test::TestHome home;
    const auto base = wyxery_dir();
    // Another listener now owns the port the crashed one had registered.
    auto other = platform::TcpListener::bind("127.0.0.1:0", 16);
    ASSERT_OK(other);
    const auto address = other->local_address();
    ASSERT_OK(address);
    set_row(base, "bob", *address, *gone);

    EXPECT_OK(send_to_agent("bob", "alice", "for bob only"));

    const auto rows = spooled("bob");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "for bob only");
    EXPECT_FALSE(lookup_address("bob", base).has_value());
    const auto knocked = other->wait_readable(0);
    ASSERT_OK(knocked);
    EXPECT_FALSE(*knocked) << "a dead row's address was connected to";
}

TEST(SendTest, AcknowledgedHop) {
    enum class Peer { acknowledges, closes_without_byte, stays_silent };
    // Whose ".acks" marker the perch holds, against the row the sender reads.
    enum class Marker { none, this_row, other_pid, other_address, unreadable };
    struct Case {
        const char* name;
        Marker marker;
        Peer peer;
        bool spooled;
    };
    const Case cases[] = {
        {"acknowledged", Marker::this_row, Peer::acknowledges, false},
        // The listener died or refused the frame: the sender keeps it.
        {"ended_without_byte", Marker::this_row, Peer::closes_without_byte, true},
        // Too slow: once this end closes the listener can no longer tell
        // who sent the frame, so the sender keeps it too.
        {"wait_runs_out", Marker::this_row, Peer::stays_silent, true},
        // A listener that does not acknowledge: the hop is as it always was.
        {"no_marker", Marker::none, Peer::closes_without_byte, false},
        // A marker some other listener left (killed, or before a handoff)
        // says nothing about this one: no wait, and no second copy queued.
        {"stale_marker_other_pid", Marker::other_pid, Peer::stays_silent, false},
        {"stale_marker_other_address", Marker::other_address, Peer::stays_silent, false},
        {"unreadable_marker", Marker::unreadable, Peer::stays_silent, false},
    };
    for (const Case& c : cases) {
        test::TestHome home;
        const auto base = wyxery_dir();
        std::filesystem::create_directories(perch_dir("bob"));
        auto listener = platform::TcpListener::bind("127.0.0.1:0", 16);
        ASSERT_OK(listener);
        const std::string address = *listener->local_address();
        const std::uint32_t self = platform::current_pid();
        switch (c.marker) {
            case Marker::none:
                break;
            case Marker::this_row:
                ASSERT_OK(set_acknowledges_frames("bob", self, address));
                break;
            case Marker::other_pid:
                ASSERT_OK(set_acknowledges_frames("bob", self + 1, address));
                break;
            case Marker::other_address:
                ASSERT_OK(set_acknowledges_frames("bob", self, "127.0.0.1:1"));
                break;
            case Marker::unreadable:
                std::filesystem::create_directories(acks_path("bob"));
                break;
        }
        ASSERT_OK(register_agent("bob", address, base));

        std::string received;
        std::thread peer([&] {
            auto stream = listener->accept();
            if (!stream) return;
            auto text = read_frame(*stream);
            if (text) received = *text;
            if (c.peer == Peer::acknowledges) (void)stream->write_some("\x06", 1);
            if (c.peer == Peer::stays_silent) {
                // Holds the connection until the sender gives up on it.
                char byte = 0;
                stream->set_read_deadline(std::chrono::steady_clock::now() + 20s);
                (void)stream->read_some(&byte, 1);
            }
        });
        EXPECT_OK(send_to_agent("bob", "alice", "msg", 300ms));
        peer.join();

        EXPECT_EQ(received, "__REPLY_TO__:alice\nmsg\n") << c.name;
        EXPECT_EQ(spooled("bob").size(), c.spooled ? 1u : 0u) << c.name;
    }
}

// A port its listener let go of while its process still counts as alive (a
// killed listener not yet reaped) may be bound by another user: the
// message is queued, and that user reads nothing.
TEST(SendTest, APortAnotherUserListensOnGetsNothing) {
    if (!platform::is_superuser())
        GTEST_SKIP() << "needs the rights to run a process as another user";
    test::TestHome home;
    const auto base = wyxery_dir();
    const auto io = home.root() / "stranger.out";
    platform::ChildOptions options;
    options.stdout_file = io;
    auto stranger = platform::ChildProcess::start(
        test::self_executable(), {"--vqs-child", "send_test_listen_as", std::to_string(k_nobody)},
        options);
    ASSERT_OK(stranger);
    std::string address;
    ASSERT_TRUE(test::wait_until([&] {
        address = test::read_text(io);
        return address.ends_with("\n");
    })) << "the stranger did not listen";
    address.pop_back();
    set_row(base, "bob", address, platform::current_pid());

    EXPECT_OK(send_to_agent("bob", "alice", "for bob only"));

    const auto rows = spooled("bob");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "for bob only");
    // 0: connected to and closed with nothing written; 10: it read bytes.
    EXPECT_EQ(stranger->wait_for(30s), 0) << "the stranger read part of the message";
}

// The start-up's question "does a listener answer there?" sends no frame
// and keeps its end until the listener closes the connection, so the
// listener still finds this user behind it when it looks, however late.
TEST(SendTest, EndpointAnswersWithoutAFrameAndHoldsItsEnd) {
    EXPECT_FALSE(endpoint_answers(refusing_address()));
    EXPECT_FALSE(endpoint_answers("abc"));

    auto listener = platform::TcpListener::bind("127.0.0.1:0", 8);
    ASSERT_OK(listener);
    auto answered = std::async(std::launch::async, [address = *listener->local_address()] {
        return endpoint_answers(address);
    });
    auto accepted = listener->accept();
    ASSERT_OK(accepted);
    char byte = 0;
    accepted->set_read_deadline(std::chrono::steady_clock::now() + 10s);
    const auto got = accepted->read_some(&byte, 1);
    ASSERT_OK(got);
    EXPECT_EQ(*got, 0u) << "a byte of a frame arrived";
    if (!platform::connection_owners_hidden()) {
        EXPECT_EQ(platform::peer_owner(*accepted), platform::PeerOwner::same_user)
            << "the asking end was already let go";
    }
    accepted->close();
    EXPECT_TRUE(answered.get());
}

TEST(SendTest, RowWithUnreadablePidIsKept) {
    test::TestHome home;
    const auto base = wyxery_dir();
    ASSERT_OK(register_agent("bob", refusing_address(), base));
    {
        auto db = open_registry(base);
        ASSERT_OK(db);
        ASSERT_OK(db->exec("UPDATE agents SET pid = -5 WHERE id = 'bob'"));
    }
    EXPECT_OK(send_to_agent("bob", "alice", "msg"));
    EXPECT_EQ(spooled("bob").size(), 1u);
    EXPECT_TRUE(lookup_address("bob", base).has_value());
}

}  // namespace
}  // namespace vqs
