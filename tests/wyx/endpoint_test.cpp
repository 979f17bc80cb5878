// The loopback endpoint with real sockets, a real registry and info.json.
#include "wyx/poll/endpoint.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <vqs/send.hpp>
#include "common/registry/frame.hpp"
#include "common/registry/knock.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/held.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "common/wyxery/session_record.hpp"
#include "harness/raw_frames.hpp"
#include "harness/test_home.hpp"
#include "platform/child.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/peer_owner.hpp"
#include "platform/process.hpp"

namespace vqs {
namespace {

using namespace std::chrono_literals;
using platform::TcpStream;

constexpr std::chrono::milliseconds k_wait{500};

using test::be32;
using test::write_raw;

std::string address_of(const MessageEndpoint& endpoint) {
    auto address = endpoint.socket.local_address();
    EXPECT_OK(address);
    return address ? *address : std::string();
}

Result<TcpStream> connect_to(const MessageEndpoint& endpoint) {
    return TcpStream::connect(address_of(endpoint), 5s);
}

// The frames of the first wait that completes any, within a generous bound
// so that a broken endpoint fails the test instead of hanging it.
std::vector<ReceivedFrame> receive_within_bound(MessageEndpoint& endpoint) {
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < bound) {
        auto frames = receive_frames(endpoint, 200ms);
        if (!frames.empty()) return frames;
    }
    ADD_FAILURE() << "no frame arrived";
    return {};
}

// One frame, acknowledged.
std::optional<std::string> receive_when_ready(MessageEndpoint& endpoint) {
    auto frames = receive_within_bound(endpoint);
    if (frames.empty()) return std::nullopt;
    EXPECT_EQ(frames.size(), 1u);
    acknowledge(frames.front());
    return frames.front().text;
}

void write_session_record(std::string_view id) {
    std::filesystem::create_directories(perch_dir(id));
    ASSERT_OK(write_info_json(build_info_json(id, "msg", platform::current_pid(), "session-1",
                                              SessionState::listener, std::nullopt, std::nullopt),
                              info_json_path(id)));
}

// send_to_agent on another thread: with the ".acks" marker it holds its
// connection open until the byte comes, and the test takes the frame meanwhile.
std::future<Status> send_in_background(std::string id, std::string from, std::string body) {
    return std::async(std::launch::async,
                      [id = std::move(id), from = std::move(from), body = std::move(body)] {
                          return send_to_agent(id, from, body);
                      });
}

bool session_is_busy(std::string_view id) {
    const auto record = read_info_json(info_json_path(id));
    EXPECT_TRUE(record.has_value());
    if (!record) return false;
    const auto* text = std::get_if<std::string>(&record->pid);
    return text != nullptr && *text == "BUSY";
}

// True once the peer side sees the connection closed (or reset).
bool closed_by_peer(TcpStream& client, std::chrono::milliseconds wait) {
    client.set_read_deadline(std::chrono::steady_clock::now() + wait);
    char byte = 0;
    auto got = client.read_some(&byte, 1);
    if (got) return *got == 0;
    return got.error().kind != ErrorKind::timed_out;
}

// Keeps the endpoint serving (no frame may come out) until it has dropped
// `client`; gives the time that took.
std::chrono::steady_clock::duration expect_dropped(MessageEndpoint& endpoint, TcpStream& client) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 10s) {
        EXPECT_TRUE(receive_frames(endpoint, 20ms).empty());
        if (closed_by_peer(client, 20ms)) return std::chrono::steady_clock::now() - start;
    }
    ADD_FAILURE() << "connection left open";
    return std::chrono::steady_clock::now() - start;
}

TEST(EndpointTest, StartRegistersLoopbackAddress) {
    test::TestHome home;
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    EXPECT_EQ(endpoint->id, "t1");
    EXPECT_EQ(endpoint->wyxery, wyxery_dir());
    EXPECT_EQ(endpoint->info_path, info_json_path("t1"));
    EXPECT_EQ(endpoint->wait_ms, 500u);
    EXPECT_FALSE(endpoint->closed);

    const std::string address = address_of(*endpoint);
    ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
    EXPECT_NE(address, "127.0.0.1:0");
    EXPECT_EQ(lookup_address("t1", wyxery_dir()), address);
    EXPECT_EQ(lookup_pid("t1", wyxery_dir()), platform::current_pid());
}

TEST(EndpointTest, WaitIsTruncatedToWholeMilliseconds) {
    test::TestHome home;
    struct Case {
        std::chrono::nanoseconds wait;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {0ns, 0},   {999999ns, 0},
        {1ms, 1},   {1500ms + 999999ns, 1500},
        {2s, 2000}, {std::chrono::hours(24 * 60), 4294967295u},  // beyond 32 bits: clamped
    };
    for (const Case& c : cases) {
        auto endpoint = start_endpoint("t1", c.wait);
        ASSERT_OK(endpoint);
        EXPECT_EQ(endpoint->wait_ms, c.expected) << c.wait.count();
    }
}

TEST(EndpointTest, ReceivesFrameFromSendPath) {
    test::TestHome home;
    write_session_record("t1");
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    auto sent = send_in_background("t1", "alice", "hello <you>\nsecond line");
    EXPECT_EQ(receive_when_ready(*endpoint), "__REPLY_TO__:alice\nhello <you>\nsecond line\n");
    EXPECT_OK(sent.get());
    auto pending = peek_undelivered("t1", wyxery_dir());
    ASSERT_OK(pending);
    EXPECT_TRUE(pending->empty());
}

TEST(EndpointTest, TwoConnectionsGiveTwoFrames) {
    test::TestHome home;
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    auto first = connect_to(*endpoint);
    ASSERT_OK(first);
    ASSERT_OK(write_frame(*first, "a", "one"));
    auto second = connect_to(*endpoint);
    ASSERT_OK(second);
    ASSERT_OK(write_frame(*second, "", "two"));
    std::vector<std::string> texts;
    while (texts.size() < 2) {
        auto frames = receive_within_bound(*endpoint);
        if (frames.empty()) break;
        for (auto& frame : frames) texts.push_back(frame.text);
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"__REPLY_TO__:a\none\n", "two\n"}));
    EXPECT_TRUE(receive_frames(*endpoint, 0ms).empty());
}

TEST(EndpointTest, BadFramesGiveNoneAndTheEndpointGoesOn) {
    test::TestHome home;
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"oversized_length", be32(16777217) + "text that is never read"},
        {"largest_length", be32(0xFFFFFFFF)},
        {"two_bytes", std::string("\0\0", 2)},
        {"nothing", std::string()},
        {"short_text", be32(100) + "abc"},
        {"invalid_utf8", be32(2) + "\xC3\x28"},
    };
    for (const Case& c : cases) {
        auto client = connect_to(*endpoint);
        ASSERT_OK(client);
        ASSERT_OK(write_raw(*client, c.bytes));
        // The sender stops writing: half-close by closing our side, except
        // for the oversized ones, which must be refused without waiting.
        const bool keep_open =
            c.name == std::string("oversized_length") || c.name == std::string("largest_length");
        if (keep_open) {
            EXPECT_LT(expect_dropped(*endpoint, *client), k_frame_deadline) << c.name;
        } else {
            client->close();
        }
        auto good = connect_to(*endpoint);
        ASSERT_OK(good);
        ASSERT_OK(write_frame(*good, "", c.name));
        EXPECT_EQ(receive_when_ready(*endpoint), std::string(c.name) + "\n");
    }
}

TEST(EndpointTest, SilentOrStalledSendersCostTheOthersNothing) {
    test::TestHome home;
    write_session_record("t1");
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    EXPECT_EQ(endpoint->frame_deadline, k_frame_deadline);
    // A shorter deadline than the listener's, so the test waits it out quickly.
    endpoint->frame_deadline = 2s;
    std::vector<TcpStream> stalled;
    for (const std::string& sent : {std::string(), be32(10) + "abc"}) {
        for (int i = 0; i < 10; ++i) {
            auto client = connect_to(*endpoint);
            ASSERT_OK(client);
            ASSERT_OK(write_raw(*client, sent));
            stalled.push_back(std::move(*client));
        }
    }
    // Served while every stalled sender still holds its connection: nobody
    // waits for another connection's deadline.
    const auto start = std::chrono::steady_clock::now();
    auto sender = connect_to(*endpoint);
    ASSERT_OK(sender);
    ASSERT_OK(write_frame(*sender, "bob", "past the crowd"));
    EXPECT_EQ(receive_when_ready(*endpoint), "__REPLY_TO__:bob\npast the crowd\n");
    for (auto& client : stalled) EXPECT_FALSE(closed_by_peer(client, 0ms));

    // Each stalled sender gets its whole deadline from its accept, then is dropped.
    for (auto& client : stalled) expect_dropped(*endpoint, client);
    EXPECT_GE(std::chrono::steady_clock::now() - start, endpoint->frame_deadline - 50ms);
    auto sent = send_in_background("t1", "bob", "after the stall");
    EXPECT_EQ(receive_when_ready(*endpoint), "__REPLY_TO__:bob\nafter the stall\n");
    EXPECT_OK(sent.get());
}

TEST(EndpointTest, AKnockEndsTheWaitAtOnceAndLeavesNoTrace) {
    test::TestHome home;
    std::filesystem::create_directories(perch_dir("t1"));
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    // No such agent, or one whose process is gone: nobody to knock on.
    EXPECT_FALSE(knock_agent("nobody-here", wyxery_dir()));
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(knock_agent("t1", wyxery_dir()));
        // A wait twice the test's bound: only the knock ends it sooner.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(receive_frames(*endpoint, 30s).empty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << round;
    }
    EXPECT_TRUE(endpoint->connections.empty());
    // Nothing held, queued or counted for it.
    auto held = list_held("t1", wyxery_dir());
    ASSERT_OK(held);
    EXPECT_TRUE(held->empty());
    EXPECT_EQ(endpoint->reports.held.count(), 0u);
    EXPECT_EQ(endpoint->reports.hold_refused.count(), 0u);
    // Frames go on as before.
    auto sent = send_in_background("t1", "bob", "after the knocks");
    EXPECT_EQ(receive_when_ready(*endpoint), "__REPLY_TO__:bob\nafter the knocks\n");
    EXPECT_OK(sent.get());

    close_endpoint(*endpoint);
    EXPECT_FALSE(knock_agent("t1", wyxery_dir()));
}

TEST(EndpointTest, AConnectionOfThisUserEndsTheWaitBeforeItsFirstByteAndKeepsItsFrame) {
    test::TestHome home;
    std::filesystem::create_directories(perch_dir("t1"));
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    // A knocker still checking this end, or a sender about to write: the
    // wait ends at once, not when the connection ends or its frame comes.
    auto client = connect_to(*endpoint);
    ASSERT_OK(client);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(receive_frames(*endpoint, 30s).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(endpoint->connections.size(), 1u);
    // The connection stays open for its frame.
    ASSERT_OK(write_frame(*client, "bob", "came later"));
    EXPECT_EQ(receive_when_ready(*endpoint), "__REPLY_TO__:bob\ncame later\n");
    EXPECT_TRUE(endpoint->connections.empty());
    close_endpoint(*endpoint);
}

TEST(EndpointTest, TheBoundOfOpenConnectionsFollowsTheFileLimit) {
    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t cap;
    };
    const Case cases[] = {
        {std::nullopt, k_max_open_connections},
        {0, k_min_open_connections},
        {k_reserved_files + k_min_open_connections, k_min_open_connections},
        {1024, 1024 - k_reserved_files},
        {k_max_open_connections + k_reserved_files, k_max_open_connections},
        {1048576, k_max_open_connections},
        {std::numeric_limits<std::uint64_t>::max(), k_max_open_connections},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connection_cap(c.limit), c.cap) << (c.limit ? *c.limit : 0);
    }
    // A listener raises its own limit as it starts and takes the bound from it.
    test::TestHome home;
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    EXPECT_EQ(endpoint->max_connections, connection_cap(platform::raise_open_file_limit()));
}

TEST(EndpointTest, BeyondTheBoundConnectionsWaitInTheQueueUnharmed) {
    test::TestHome home;
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    endpoint->max_connections = 4;
    std::vector<TcpStream> silent;
    const auto bound = std::chrono::steady_clock::now() + 10s;
    for (std::size_t i = 0; i < endpoint->max_connections; ++i) {
        auto client = connect_to(*endpoint);
        ASSERT_OK(client);
        silent.push_back(std::move(*client));
        while (endpoint->connections.size() < i + 1 && std::chrono::steady_clock::now() < bound) {
            ASSERT_TRUE(receive_frames(*endpoint, 1ms).empty());
        }
    }
    ASSERT_EQ(endpoint->connections.size(), endpoint->max_connections);
    // One more, with its whole frame: left queued, not accepted, while the
    // others are open; none of the open ones is dropped for it.
    auto waiting = connect_to(*endpoint);
    ASSERT_OK(waiting);
    ASSERT_OK(write_frame(*waiting, "bob", "queued"));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(receive_frames(*endpoint, 20ms).empty());
    EXPECT_EQ(endpoint->connections.size(), endpoint->max_connections);
    for (auto& client : silent) EXPECT_FALSE(closed_by_peer(client, 0ms));
    // Counted (and reported) once for the stretch, not once per look.
    EXPECT_EQ(endpoint->reports.at_capacity.count(), 1u);

    // One open connection finishes: the queued one is taken at once.
    ASSERT_OK(write_frame(silent.front(), "", "first"));
    std::vector<std::string> texts;
    while (texts.size() < 2 && std::chrono::steady_clock::now() < bound) {
        for (auto& frame : receive_frames(*endpoint, 20ms)) {
            texts.push_back(frame.text);
            acknowledge(frame);
        }
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"__REPLY_TO__:bob\nqueued\n", "first\n"}));
}

TEST(EndpointTest, DrainTakesQueuedAndOpenConnections) {
    test::TestHome home;
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    endpoint->frame_deadline = 2s;  // the silent connection's, waited out below
    // One frame split across a wait (open when the drain starts), one still
    // in the accept queue, one silent connection.
    auto split = connect_to(*endpoint);
    ASSERT_OK(split);
    const std::string whole = be32(6) + "split\n";
    ASSERT_OK(write_raw(*split, whole.substr(0, 5)));
    auto silent = connect_to(*endpoint);
    ASSERT_OK(silent);
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (endpoint->connections.size() < 2 && std::chrono::steady_clock::now() < bound) {
        ASSERT_TRUE(receive_frames(*endpoint, 20ms).empty());
    }
    ASSERT_EQ(endpoint->connections.size(), 2u);
    auto queued = connect_to(*endpoint);
    ASSERT_OK(queued);
    ASSERT_OK(write_frame(*queued, "", "queued"));
    ASSERT_OK(write_raw(*split, whole.substr(5)));

    auto frames = drain_endpoint(*endpoint);
    std::vector<std::string> texts;
    for (auto& frame : frames) texts.push_back(frame.text);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"queued\n", "split\n"}));
    EXPECT_TRUE(endpoint->connections.empty());
    EXPECT_TRUE(closed_by_peer(*silent, 10s));
}

TEST(EndpointTest, AcknowledgementIsOneByteThenTheEnd) {
    test::TestHome home;
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    auto client = connect_to(*endpoint);
    ASSERT_OK(client);
    ASSERT_OK(write_frame(*client, "", "ack me"));
    // A sender that hangs up once its frame was taken: the byte is lost quietly.
    auto gone = connect_to(*endpoint);
    ASSERT_OK(gone);
    ASSERT_OK(write_frame(*gone, "", "gone"));

    std::vector<ReceivedFrame> received;
    while (received.size() < 2) {
        auto frames = receive_within_bound(*endpoint);
        if (frames.empty()) break;
        for (auto& frame : frames) received.push_back(std::move(frame));
    }
    ASSERT_EQ(received.size(), 2u);
    gone->close();
    for (auto& frame : received) acknowledge(frame);
    client->set_read_deadline(std::chrono::steady_clock::now() + 10s);
    char bytes[2] = {};
    auto got = client->read_some(bytes, 2);
    ASSERT_OK(got);
    ASSERT_EQ(*got, 1u);
    EXPECT_EQ(bytes[0], k_frame_acknowledgement);
    EXPECT_TRUE(closed_by_peer(*client, 10s));
}

TEST(EndpointTest, AcksMarkerLivesAsLongAsTheRegistration) {
    test::TestHome home;
    write_session_record("t1");
    {
        auto endpoint = start_endpoint("t1", k_wait);
        ASSERT_OK(endpoint);
        EXPECT_TRUE(acknowledges_frames("t1"));
        unregister_endpoint(*endpoint);
        EXPECT_FALSE(acknowledges_frames("t1"));
    }
    {
        auto endpoint = start_endpoint("t1", k_wait);
        ASSERT_OK(endpoint);
        EXPECT_TRUE(acknowledges_frames("t1"));
        close_endpoint(*endpoint);
        EXPECT_FALSE(acknowledges_frames("t1"));
    }
    {
        auto endpoint = start_endpoint("t1", k_wait);
        ASSERT_OK(endpoint);
    }
    EXPECT_FALSE(acknowledges_frames("t1"));
}

// A sender reads the row, then the marker. Had the row come first, one that
// read both in between would write its frame and close without waiting,
// and its connection, taken after the close, could no longer be vetted.
TEST(EndpointTest, ASenderThatFindsTheRowAlsoFindsTheMarker) {
    test::TestHome home;
    std::filesystem::create_directories(perch_dir("t1"));
    const auto base = wyxery_dir();
    std::atomic<bool> done{false};
    std::atomic<bool> row_present{false};
    std::atomic<int> rows_seen{0};
    std::atomic<int> seen_without_marker{0};
    // Looks as fast as it can: each time the row appears, is the marker there?
    auto watcher = std::async(std::launch::async, [&] {
        while (!done.load()) {
            const auto row = lookup_agent("t1", base);
            const bool present = row.has_value();
            if (present && !row_present.load()) {
                // The marker there names the listener of this very row.
                if (!row->pid || !acknowledges_frames("t1", base, *row->pid, row->address)) {
                    ++seen_without_marker;
                }
                ++rows_seen;
            }
            row_present.store(present);
        }
        close_kept_registry_connection();
    });
    // A failed assertion below must not leave the future waiting on a watcher
    // that never ends.
    struct StopWatcher {
        std::atomic<bool>& done;
        ~StopWatcher() { done.store(true); }
    } stop_watcher{done};
    constexpr int k_rounds = 40;
    for (int round = 0; round < k_rounds; ++round) {
        auto endpoint = start_endpoint("t1", k_wait);
        ASSERT_OK(endpoint);
        ASSERT_TRUE(test::wait_until([&] { return rows_seen.load() == round + 1; }, 10s));
        endpoint->socket.close();
        unregister_endpoint(*endpoint);
        ASSERT_TRUE(test::wait_until([&] { return !row_present.load(); }, 10s));
    }
    done.store(true);
    watcher.get();
    EXPECT_EQ(seen_without_marker.load(), 0) << "of " << k_rounds << " registrations";
}

TEST(EndpointTest, AcknowledgedSendWaitsForTheByte) {
    test::TestHome home;
    write_session_record("t1");
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    auto sent =
        std::async(std::launch::async, [] { return send_to_agent("t1", "bob", "wait for it"); });
    auto frames = receive_within_bound(*endpoint);
    ASSERT_EQ(frames.size(), 1u);
    // The sender is still waiting for the byte...
    EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout);
    acknowledge(frames.front());
    // ...and returns once it came, without queueing the message.
    EXPECT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(peek_undelivered("t1", wyxery_dir())->empty());

    // Dropped unacknowledged: the sender queues its message.
    sent = std::async(std::launch::async, [] { return send_to_agent("t1", "bob", "refused"); });
    frames = receive_within_bound(*endpoint);
    ASSERT_EQ(frames.size(), 1u);
    frames.clear();
    EXPECT_OK(sent.get());
    const auto rows = peek_undelivered("t1", wyxery_dir());
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].body, "refused");
}

TEST(EndpointTest, UnregisterKeepsSessionRecord) {
    test::TestHome home;
    write_session_record("t1");
    {
        auto endpoint = start_endpoint("t1", k_wait);
        ASSERT_OK(endpoint);
        unregister_endpoint(*endpoint);
        EXPECT_TRUE(endpoint->closed);
        EXPECT_EQ(lookup_address("t1", wyxery_dir()), std::nullopt);
        EXPECT_FALSE(session_is_busy("t1"));
    }
    // Discarding an unregistered endpoint does not mark the session busy either.
    EXPECT_FALSE(session_is_busy("t1"));
    EXPECT_EQ(read_live_pid(perch_dir("t1")), platform::current_pid());
}

TEST(EndpointTest, CloseMarksSessionBusy) {
    test::TestHome home;
    write_session_record("t1");
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    close_endpoint(*endpoint);
    EXPECT_TRUE(endpoint->closed);
    EXPECT_EQ(lookup_address("t1", wyxery_dir()), std::nullopt);
    EXPECT_TRUE(session_is_busy("t1"));
    EXPECT_EQ(read_live_pid(perch_dir("t1")), std::nullopt);
    // Until it is discarded the socket stays open.
    EXPECT_TRUE(static_cast<bool>(endpoint->socket));
}

TEST(EndpointTest, CloseWithoutSessionRecordStillRemovesRow) {
    test::TestHome home;
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    close_endpoint(*endpoint);
    EXPECT_EQ(lookup_address("t1", wyxery_dir()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(info_json_path("t1")));
}

TEST(EndpointTest, DiscardingAnOpenEndpointClosesIt) {
    test::TestHome home;
    write_session_record("t1");
    std::string address;
    {
        auto endpoint = start_endpoint("t1", k_wait);
        ASSERT_OK(endpoint);
        address = address_of(*endpoint);
        EXPECT_FALSE(session_is_busy("t1"));
    }
    EXPECT_EQ(lookup_address("t1", wyxery_dir()), std::nullopt);
    EXPECT_TRUE(session_is_busy("t1"));
    // The listening socket is gone: a sender cannot connect any more.
    EXPECT_FALSE(TcpStream::connect(address, 5s).ok());
}

TEST(EndpointTest, MovedFromEndpointDoesNothing) {
    test::TestHome home;
    write_session_record("t1");
    auto started = start_endpoint("t1", k_wait);
    ASSERT_OK(started);
    std::optional<MessageEndpoint> original(std::move(*started));
    MessageEndpoint moved(std::move(*original));
    original.reset();
    EXPECT_EQ(lookup_address("t1", wyxery_dir()), address_of(moved));
    EXPECT_FALSE(session_is_busy("t1"));

    auto sent =
        std::async(std::launch::async, [] { return send_to_agent("t1", "", "still listening"); });
    EXPECT_EQ(receive_when_ready(moved), "still listening\n");
    EXPECT_OK(sent.get());
}

TEST(EndpointTest, MoveAssignmentDiscardsTheReplacedEndpoint) {
    test::TestHome home;
    write_session_record("t1");
    write_session_record("t2");
    auto first = start_endpoint("t1", k_wait);
    ASSERT_OK(first);
    auto second = start_endpoint("t2", k_wait);
    ASSERT_OK(second);
    const std::string second_address = address_of(*second);

    *first = std::move(*second);
    EXPECT_EQ(lookup_address("t1", wyxery_dir()), std::nullopt);
    EXPECT_TRUE(session_is_busy("t1"));
    EXPECT_EQ(lookup_address("t2", wyxery_dir()), second_address);
    EXPECT_FALSE(session_is_busy("t2"));
    EXPECT_EQ(first->id, "t2");
    EXPECT_EQ(address_of(*first), second_address);
}

TEST(EndpointTest, EndpointWithoutSocketDoesNothing) {
    test::TestHome home;
    write_session_record("t1");
    ASSERT_OK(register_agent("t1", "127.0.0.1:1", wyxery_dir()));
    {
        // A listener's slot before start-up: nothing was registered by it.
        MessageEndpoint slot;
        slot.id = "t1";
        slot.wyxery = wyxery_dir();
        slot.info_path = info_json_path("t1");
        ASSERT_FALSE(slot.closed);
        ASSERT_FALSE(static_cast<bool>(slot.socket));
    }
    EXPECT_EQ(lookup_address("t1", wyxery_dir()), "127.0.0.1:1");
    EXPECT_FALSE(session_is_busy("t1"));

    // Assigning a started endpoint into an empty slot discards nothing.
    MessageEndpoint slot;
    auto started = start_endpoint("t2", k_wait);
    ASSERT_OK(started);
    slot = std::move(*started);
    EXPECT_EQ(slot.id, "t2");
    EXPECT_FALSE(slot.closed);
    EXPECT_EQ(lookup_address("t2", wyxery_dir()), address_of(slot));
}

// A perch that cannot take the acknowledgement marker fails the
// registration: registered without it, senders would write, close and count
// the message sent, with nobody left to vet the connection.
TEST(EndpointTest, AMarkerThatCannotBeWrittenFailsTheRegistration) {
    test::TestHome home;
    std::filesystem::create_directories(acks_path("t1") / "in-the-way");
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_FALSE(endpoint.ok());
    EXPECT_TRUE(endpoint.error().message.starts_with("Failed to register address: "))
        << endpoint.error().message;
    EXPECT_FALSE(lookup_address("t1", wyxery_dir()).has_value()) << "no row without its marker";
}

TEST(EndpointTest, RegistryFailureIsReported) {
    test::TestHome home;
    // A directory where the registry file should be cannot be opened as a database.
    std::filesystem::create_directories(wyxery_dir() / ".registry");
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_FALSE(endpoint.ok());
    EXPECT_TRUE(endpoint.error().message.starts_with("Failed to register address: "))
        << endpoint.error().message;
    EXPECT_GT(endpoint.error().message.size(), std::string("Failed to register address: ").size());
}

// python3 on PATH, or none.
TEST(EndpointTest, AFrameWhoseSenderHasClosedIsReadButNotVerified) {
    test::TestHome home;
    // The perch takes the acknowledgement marker, so a sender of
    // send_to_agent's waits for the byte and holds its end open meanwhile.
    std::filesystem::create_directories(perch_dir("t1"));
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    // A bare sender: connect, write one frame, close at once. By the time the
    // listener accepts, no process holds the far end.
    {
        auto bare = connect_to(*endpoint);
        ASSERT_OK(bare);
        ASSERT_OK(write_frame(*bare, "bob", "bare"));
    }
    auto frames = receive_within_bound(*endpoint);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].text, "__REPLY_TO__:bob\nbare\n");
    // Where the system names no owner for any connection (Wine), every
    // frame is served as before, after one warning.
    EXPECT_EQ(frames[0].owner_verified, platform::connection_owners_hidden());

    // A sender that waits for the byte is checked and verified.
    auto sent = send_in_background("t1", "bob", "polite");
    frames = receive_within_bound(*endpoint);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].owner_verified);
    acknowledge(frames[0]);
    EXPECT_OK(sent.get());
}

TEST(EndpointTest, UnverifiedFramesGoToTheHoldAndAreAcknowledgedOnceStored) {
    test::TestHome home;
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    // Real connections, so the byte (or its absence) can be seen.
    std::vector<TcpStream> clients;
    std::vector<ReceivedFrame> frames;
    struct Sent {
        std::string text;
        bool verified;
        HoldReason reason;
    };
    for (const auto& sent :
         std::vector<Sent>{{"__REPLY_TO__:bob\nheld one\n", false, HoldReason::closed},
                           {"kept\n", true, HoldReason::closed},
                           {"held two\n", false, HoldReason::closed},
                           {"held three\n", false, HoldReason::unreadable}}) {
        auto client = connect_to(*endpoint);
        ASSERT_OK(client);
        clients.push_back(std::move(*client));
        auto accepted = endpoint->socket.accept();
        ASSERT_OK(accepted);
        frames.push_back({sent.text, std::move(*accepted), sent.verified, sent.reason});
    }
    testing::internal::CaptureStderr();
    hold_unverified(*endpoint, frames);
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].text, "kept\n");
    EXPECT_TRUE(frames[0].connection);  // untouched: the caller delivers it
    auto held = list_held("t1", wyxery_dir());
    ASSERT_OK(held);
    ASSERT_EQ(held->size(), 3u);
    EXPECT_EQ((*held)[0].from_id, "bob");
    EXPECT_EQ((*held)[0].body, "held one");
    EXPECT_EQ((*held)[1].body, "held two");
    EXPECT_EQ((*held)[2].body, "held three");
    EXPECT_TRUE(peek_undelivered("t1", wyxery_dir())->empty());
    for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
        char byte = 0;
        clients[i].set_read_deadline(std::chrono::steady_clock::now() + 10s);
        auto got = clients[i].read_some(&byte, 1);
        ASSERT_OK(got);
        EXPECT_EQ(*got, 1u);
        EXPECT_EQ(byte, k_frame_acknowledgement);
    }
    // Each reason is counted and reported on its own line.
    EXPECT_EQ(endpoint->reports.held.count(), 2u);
    EXPECT_EQ(endpoint->reports.held_unreadable.count(), 1u);
    EXPECT_NE(warnings.find(held_warning(HoldReason::closed, 2, "t1")), std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find(held_warning(HoldReason::unreadable, 1, "t1")), std::string::npos)
        << warnings;

    // A full hold takes nothing more, and says nothing it did not do.
    std::vector<std::string> fill(static_cast<std::size_t>(k_held_max_messages) - 3, "x");
    ASSERT_OK(hold_frames("t1", wyxery_dir(), {fill.begin(), fill.end()}));
    std::vector<TcpStream> late;
    std::vector<ReceivedFrame> refused;
    for (const HoldReason reason : {HoldReason::closed, HoldReason::unreadable}) {
        auto client = connect_to(*endpoint);
        ASSERT_OK(client);
        late.push_back(std::move(*client));
        auto accepted = endpoint->socket.accept();
        ASSERT_OK(accepted);
        refused.push_back({"one too many\n", std::move(*accepted), false, reason});
    }
    testing::internal::CaptureStderr();
    hold_unverified(*endpoint, refused);
    const std::string refusals = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused.empty());
    for (auto& client : late) EXPECT_TRUE(closed_by_peer(client, 10s));  // without the byte
    EXPECT_EQ(endpoint->reports.hold_refused.count(), 1u);
    EXPECT_EQ(endpoint->reports.hold_refused_unreadable.count(), 1u);
    EXPECT_EQ(endpoint->reports.held.count(), 2u);
    EXPECT_EQ(endpoint->reports.held_unreadable.count(), 1u);
    for (const HoldReason reason : {HoldReason::closed, HoldReason::unreadable}) {
        EXPECT_NE(refusals.find(hold_refused_warning(reason, 1, "t1", "the hold of t1 is full")),
                  std::string::npos)
            << refusals;
    }
}

std::optional<std::filesystem::path> find_python() {
    const auto path_var = platform::get_env("PATH");
    if (!path_var) return std::nullopt;
    const std::string suffix = platform::executable_suffix();
    const char separator = suffix.empty() ? ':' : ';';
    std::size_t begin = 0;
    while (begin <= path_var->size()) {
        const std::size_t end = std::min(path_var->find(separator, begin), path_var->size());
        const std::string dir = path_var->substr(begin, end - begin);
        if (!dir.empty()) {
            const auto candidate = std::filesystem::path(dir) / ("python3" + suffix);
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        }
        begin = end + 1;
    }
    return std::nullopt;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

TEST(EndpointTest, FrameWrittenByAnotherProgramIsReturnedExactly) {
    const auto python = find_python();
    if (!python) GTEST_SKIP() << "python3 not found on PATH";
    const auto script =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "tools" / "send_frame.py";
    if (!std::filesystem::exists(script)) GTEST_SKIP() << "missing " << script;

    test::TestHome home;
    auto endpoint = start_endpoint("t1", k_wait);
    ASSERT_OK(endpoint);
    const std::string address = address_of(*endpoint);
    const std::string port = address.substr(address.rfind(':') + 1);
    const std::string text = "__REPLY_TO__:py\ncaf\xC3\xA9 <\xE2\x9C\x93>\r\n\n";

    auto child = platform::ChildProcess::start(*python, {script.string(), port, to_hex(text)});
    ASSERT_OK(child);
    EXPECT_EQ(receive_when_ready(*endpoint), text);
    EXPECT_EQ(child->wait_for(30s), 0);
}

}  // namespace
}  // namespace vqs
