// The send path against real endpoints, registry rows and spools.
#include "common/registry/send.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/registry/frame.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

VQS_CHILD_MODE(send_test_exit_at_once) {
    return 0;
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
    EXPECT_OK(send_to_agent("bob", "alice", "hello\nthere"));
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

    EXPECT_OK(send_to_agent("bob", "alice", "hi"));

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
    struct Case {
        const char* name;
        bool marker;
        Peer peer;
        bool spooled;
    };
    const Case cases[] = {
        {"acknowledged", true, Peer::acknowledges, false},
        // The listener died or refused the frame: the sender keeps it.
        {"ended_without_byte", true, Peer::closes_without_byte, true},
        // Too slow: once this end closes the listener can no longer tell
        // who sent the frame, so the sender keeps it too.
        {"wait_runs_out", true, Peer::stays_silent, true},
        // A listener that does not acknowledge: the hop is as it always was.
        {"no_marker", false, Peer::closes_without_byte, false},
    };
    for (const Case& c : cases) {
        test::TestHome home;
        const auto base = wyxery_dir();
        std::filesystem::create_directories(perch_dir("bob"));
        if (c.marker) set_acknowledges_frames("bob");
        auto listener = platform::TcpListener::bind("127.0.0.1:0", 16);
        ASSERT_OK(listener);
        ASSERT_OK(register_agent("bob", *listener->local_address(), base));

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
