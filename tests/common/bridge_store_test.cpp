// Addresses of remote agents, the bridge's store, and the send path's
// forwarding into the outbox.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vqs/send.hpp>
#include "common/bridge/address.hpp"
#include "common/bridge/store.hpp"
#include "common/spool/spool.hpp"
#include "common/sqlite/sqlite.hpp"
#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

// One row of the address table. An empty `remote` goes both with an accepted local id and with a
// refused one, so `ok` is what tells the two apart.
struct AddressCase {
    std::string id;
    bool ok;
    std::optional<RemoteAddress> remote;
};

TEST(BridgeAddressTest, ParsesAgentAtHostAndLeavesBareIdsLocal) {
    // The last `@` divides agent from host, so `me@work@build-2_x` gives agent `me@work`. Both
    // sides must be non-empty. A host may hold letters, digits, `-` and `_`, up to 64 characters:
    // 64 pass and 65 are refused. An id with no `@` stays local even with a dot or a space in it.
    const std::vector<AddressCase> cases = {
        {"bob", true, std::nullopt},
        {"bob.dev 2", true, std::nullopt},
        {"bob@build", true, RemoteAddress{"bob", "build"}},
        {"me@work@build-2_x", true, RemoteAddress{"me@work", "build-2_x"}},
        {"@build", false, std::nullopt},
        {"bob@", false, std::nullopt},
        {"bob@build.example", false, std::nullopt},
        {"bob@b>", false, std::nullopt},
        {"bob@" + std::string(65, 'h'), false, std::nullopt},
        {"bob@" + std::string(64, 'h'), true, RemoteAddress{"bob", std::string(64, 'h')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto parsed = parse_address(c.id);
        ASSERT_EQ(parsed.ok(), c.ok);
        // A refused address holds no value to compare, so the loop goes on before `*parsed` is
        // read.
        if (!parsed) {
            EXPECT_EQ(parsed.error().kind, ErrorKind::invalid_input);
            continue;
        }
        EXPECT_EQ(*parsed, c.remote);
    }
}

TEST(BridgeAddressTest, SubjectTokensKeepPlainTextAndNeverCollide) {
    EXPECT_EQ(subject_token("bob-1_X"), "bob-1_X");
    // An escaped byte is `=` and two uppercase hex digits: the dot is 2E, the space 20, the star
    // 2A and the closing angle bracket 3E.
    EXPECT_EQ(subject_token("a.b *>"), "a=2Eb=20=2A=3E");
    // One character of two UTF-8 bytes: the escape works on bytes, so it gives two groups.
    EXPECT_EQ(subject_token("\xC3\xA9"), "=C3=A9");
    // If `=` were escaped in one text and passed through in the other, both would come out as
    // `a=3D`, and two agents would share a token.
    EXPECT_NE(subject_token("a="), subject_token("a=3D"));
}

// The outbox as a connection of its own reads it.
std::vector<OutboxRow> outbox_rows() {
    auto db = open_bridge_store(bridge_dir());
    // A fatal gtest assertion returns without a value and cannot stand in a function that has a
    // result. The failure is recorded here, and the caller gets an empty list.
    EXPECT_OK(db);
    if (!db) return {};
    auto rows = list_outbox(*db, 10);
    EXPECT_OK(rows);
    return rows ? *rows : std::vector<OutboxRow>{};
}

TEST(BridgeStoreTest, OutboxKeepsRowsInOrderUntilRemoved) {
    test::TestHome home;
    const auto dir = bridge_dir();
    // The line break in the body and the empty sender in the next commit are both accepted; the
    // body must come back byte for byte.
    ASSERT_OK(commit_to_outbox({"bob", "build"}, "alice", "one\ntwo", dir));
    ASSERT_OK(commit_to_outbox({"carol", "lap"}, "", "three", dir));
    const auto rows = outbox_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].to, (RemoteAddress{"bob", "build"}));
    EXPECT_EQ(rows[0].from_id, "alice");
    EXPECT_EQ(rows[0].body, "one\ntwo");
    EXPECT_EQ(rows[1].to, (RemoteAddress{"carol", "lap"}));
    EXPECT_LT(rows[0].id, rows[1].id);

    // The removal goes through a connection of its own, and `outbox_rows` opens yet another, so
    // what is checked is what was committed to the file.
    auto db = open_bridge_store(dir);
    ASSERT_OK(db);
    ASSERT_OK(remove_outbox_row(*db, rows[0].id));
    const auto left = outbox_rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().body, "three");
    // A removed row's id is never given again, so its message id stays unique.
    ASSERT_OK(remove_outbox_row(*db, left.front().id));
    // The table is empty at this point, which is the case that matters: an id taken from the
    // greatest row present would start at 1 again. After rows 1 and 2 the next one must still be
    // greater than 2.
    ASSERT_OK(commit_to_outbox({"bob", "build"}, "alice", "four", dir));
    const auto again = outbox_rows();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_GT(again.front().id, rows[1].id);

    // Group and other permission bits are checked on POSIX only.
    if (platform::os_family() == platform::OsFamily::posix) {
        using std::filesystem::perms;
        const auto mode = std::filesystem::status(dir / "bridge.db").permissions();
        // The mask keeps just the group and other bits: a mode of 0644 would leave 0044 and fail,
        // while 0600 leaves nothing.
        EXPECT_EQ(mode & (perms::group_all | perms::others_all), perms::none);
        const auto dir_mode = std::filesystem::status(dir).permissions();
        EXPECT_EQ(dir_mode & (perms::group_all | perms::others_all), perms::none);
    }
}

// The instance id belongs to the store's file and not to the connection: a second open of the same
// directory reads the id that the first one got, and a store in another directory has a different
// one.
TEST(BridgeStoreTest, InstanceIdIsKeptAndDiffersBetweenStores) {
    test::TestHome home;
    auto first = open_bridge_store(home.root() / "one");
    ASSERT_OK(first);
    auto id = outbox_instance(*first);
    ASSERT_OK(id);
    EXPECT_EQ(id->size(), 16u);
    // The first connection is still open, so the id must already be committed for this one to see
    // it.
    auto reopened = open_bridge_store(home.root() / "one");
    ASSERT_OK(reopened);
    auto same = outbox_instance(*reopened);
    ASSERT_OK(same);
    EXPECT_EQ(*same, *id);
    auto other = open_bridge_store(home.root() / "two");
    ASSERT_OK(other);
    auto different = outbox_instance(*other);
    ASSERT_OK(different);
    EXPECT_NE(*different, *id);
    // The id built from instance and row is the two joined by a dash, so row 7 ends in `-7`.
    EXPECT_EQ(outbox_message_id(*id, 7), *id + "-7");
}

// Gives the messages waiting in the agent's local spool. A failed read is recorded as a test
// failure and returned as an empty list, so callers can go on to check the size.
std::vector<SpoolMessage> pending_of(std::string_view id) {
    auto rows = peek_undelivered(id, wyxery_dir());
    EXPECT_OK(rows);
    return rows ? *rows : std::vector<SpoolMessage>{};
}

// A restored store repeats row numbers it has already used, so a row number alone cannot identify
// a message. The test copies the store, removes the row from the live one, puts the copy back and
// commits again.
TEST(BridgeStoreTest, EachRowHasAMessageIdOfItsOwnEvenInAStoreRestoredFromACopy) {
    test::TestHome home;
    const auto dir = bridge_dir();
    ASSERT_OK(commit_to_outbox({"bob", "build"}, "alice", "first", dir));
    // The store's files are deleted further down, and Windows refuses that while a connection has
    // them open. The scoped blocks below end their own connections for the same reason.
    close_kept_outbox_connection();
    // A copy of the store as it was, taken aside; the row is then published.
    const auto copy = home.root() / "copy.db";
    {
        auto db = open_bridge_store(dir);
        ASSERT_OK(db);
        // VACUUM INTO writes one complete database file, including rows that are still only in the
        // write-ahead log. Copying `bridge.db` by itself could miss those.
        ASSERT_OK(db->exec("VACUUM INTO '" + path_to_utf8(copy) + "'"));
    }
    const auto before = outbox_rows();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].message_id.size(), 32u);
    {
        auto db = open_bridge_store(dir);
        ASSERT_OK(db);
        ASSERT_OK(remove_outbox_row(*db, before[0].id));
    }
    // The log and its index belong to the database being replaced and must not lie beside the
    // restored file. A name that does not exist is no error: `remove` then just returns false.
    for (const char* file : {"bridge.db", "bridge.db-wal", "bridge.db-shm"}) {
        std::filesystem::remove(dir / file);
    }
    std::filesystem::copy_file(copy, dir / "bridge.db");
    // The restored store gives the same row id again, never the same message id.
    ASSERT_OK(commit_to_outbox({"bob", "build"}, "alice", "after the restore", dir));
    // Ends the connection that the commit above kept, so the rows are read with no older handle on
    // the store.
    close_kept_outbox_connection();
    const auto after = outbox_rows();
    ASSERT_EQ(after.size(), 2u);
    // The copy carries the id counter with it: the restored row has id 1, so the new one gets 2.
    EXPECT_EQ(after[1].id, before[0].id + 1);
    auto db = open_bridge_store(dir);
    ASSERT_OK(db);
    auto instance = outbox_instance(*db);
    ASSERT_OK(instance);
    // The id is stored in the row, so it travels with the copy. The restored row would be
    // published under the same id as before and can be recognised as a repeat.
    EXPECT_EQ(after[0].message_id, before[0].message_id);
    EXPECT_NE(publish_message_id(*instance, after[1]), publish_message_id(*instance, before[0]));
}

// Opening a store with the older table must add the column without losing rows. A row that was
// waiting has no id of its own and falls back to the one made from instance and row number.
TEST(BridgeStoreTest, AnOutboxWithoutMessageIdsGetsTheColumnAndItsRowsTheOldIds) {
    test::TestHome home;
    const auto dir = bridge_dir();
    // SQLite creates a missing database file but not a missing directory.
    std::filesystem::create_directories(dir);
    {
        // Opened directly, because `open_bridge_store` would set up the present table first and
        // leave nothing to upgrade.
        auto db = sqlite::Database::open(dir / "bridge.db");
        ASSERT_OK(db);
        ASSERT_OK(db->exec(
            "CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, to_agent TEXT NOT NULL, "
            "to_host TEXT NOT NULL, from_id TEXT NOT NULL, body TEXT NOT NULL, created_at "
            "INTEGER NOT NULL);"
            "INSERT INTO outbox (to_agent, to_host, from_id, body, created_at) "
            "VALUES ('bob', 'build', 'alice', 'waiting', 1);"));
    }
    // An ordinary commit is the first to meet the old table, so the upgrade has to happen on the
    // sender's path too.
    ASSERT_OK(commit_to_outbox({"bob", "build"}, "alice", "new", dir));
    close_kept_outbox_connection();
    const auto rows = outbox_rows();
    ASSERT_EQ(rows.size(), 2u);
    auto db = open_bridge_store(dir);
    ASSERT_OK(db);
    auto instance = outbox_instance(*db);
    ASSERT_OK(instance);
    EXPECT_EQ(rows[0].body, "waiting");
    // For row 1 this is the instance id followed by `-1`.
    EXPECT_EQ(publish_message_id(*instance, rows[0]), outbox_message_id(*instance, rows[0].id));
    EXPECT_EQ(rows[1].message_id.size(), 32u);
    // A row with its own id is published under exactly that id; the instance adds nothing to it.
    EXPECT_EQ(publish_message_id(*instance, rows[1]), rows[1].message_id);
}

TEST(BridgeReceivedTest, AMessageIdIsQueuedOnceAndAnEmptyIdEveryTime) {
    test::TestHome home;
    const auto base = wyxery_dir();
    const std::int64_t now = 1'800'000'000;
    // The result has two levels: an error when queueing failed, otherwise true for a message that
    // was queued and false for one already recorded. A repeat is therefore a success, which the
    // next call shows.
    auto first = queue_received("bob", base, "X-1", "alice@A", "hello", now);
    ASSERT_OK(first);
    EXPECT_TRUE(*first);
    EXPECT_TRUE(std::filesystem::exists(has_messages_path("bob")));
    auto again = queue_received("bob", base, "X-1", "alice@A", "hello", now);
    ASSERT_OK(again);
    EXPECT_FALSE(*again);
    // Another recipient keeps its own record.
    auto other = queue_received("carol", base, "X-1", "alice@A", "hello", now);
    ASSERT_OK(other);
    EXPECT_TRUE(*other);
    // An empty id cannot be recognised again, so both rounds queue a message. With the one `hello`
    // that makes the three rows expected below.
    for (int i = 0; i < 2; ++i) {
        auto anonymous = queue_received("bob", base, "", "alice@A", "no id", now);
        ASSERT_OK(anonymous);
        EXPECT_TRUE(*anonymous);
    }
    const auto rows = pending_of("bob");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].from_id, "alice@A");
    EXPECT_EQ(rows[0].body, "hello");
    EXPECT_EQ(rows[1].body, "no id");
    EXPECT_EQ(rows[2].body, "no id");
}

TEST(BridgeReceivedTest, TheRecordForgetsByCountAndAge) {
    test::TestHome home;
    const auto base = wyxery_dir();
    const std::int64_t now = 1'800'000'000;
    // Ten seconds older than the record is kept for, so age alone is enough to forget it.
    ASSERT_OK(queue_received("bob", base, "old", "a@A", "x", now - k_inbound_record_seconds - 10));
    ASSERT_OK(queue_received("bob", base, "a-1", "a@A", "x", now));
    {
        // The record is filled with one statement on the spool itself in place of 100000 calls.
        // The rows carry the same time as `now`, so none is dropped for its age. Their `seq`
        // starts after 1 and 2: `bulk-1` gets 3 and `bulk-100000` gets 100002.
        auto db = open_spool("bob", base);
        ASSERT_OK(db);
        ASSERT_OK(db->exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
            "INSERT INTO bridge_received (message_id, at, seq) "
            "SELECT 'bulk-' || i, 1800000000, i + 2 FROM n"));
    }
    // The direct insert trimmed nothing. This call adds one more entry through the normal path,
    // which is what pushes the lowest numbers out.
    ASSERT_OK(queue_received("bob", base, "newest", "a@A", "x", now));
    // Queued again when forgotten (by age, by count); not when still recorded.
    for (const auto& [id, forgotten] :
         std::vector<std::pair<std::string, bool>>{{"old", true},
                                                   {"a-1", true},
                                                   {"bulk-1", true},
                                                   {"bulk-100000", false},
                                                   {"newest", false}}) {
        SCOPED_TRACE(id);
        // Asking also records: each forgotten id is queued and enters the record again, pushing
        // out another old entry. That does not disturb the last two cases, which are among the
        // newest entries.
        auto queued = queue_received("bob", base, id, "a@A", "x", now);
        ASSERT_OK(queued);
        EXPECT_EQ(*queued, forgotten);
    }
}

TEST(BridgeReceivedTest, KeptConnectionsShareTheRecordAndFollowASpoolThatWasRemoved) {
    test::TestHome home;
    const auto base = wyxery_dir();
    const std::int64_t now = 1'800'000'000;
    // Takes the place of `queue_received` for a caller with many messages: `queue` stores the
    // message, and `sync` is a separate step that must follow it.
    ReceivedQueue received(base);
    auto first = received.queue("bob", "K-1", "alice@A", "one", now);
    ASSERT_OK(first);
    EXPECT_TRUE(*first);
    // The marker comes with the sync, after the listener was knocked on.
    EXPECT_FALSE(std::filesystem::exists(has_messages_path("bob")));
    ASSERT_OK(received.sync("bob"));
    EXPECT_TRUE(std::filesystem::exists(has_messages_path("bob")));
    auto again = received.queue("bob", "K-1", "alice@A", "one", now);
    ASSERT_OK(again);
    EXPECT_FALSE(*again);
    // The same record as the one-off path's.
    auto elsewhere = queue_received("bob", base, "K-1", "alice@A", "one", now);
    ASSERT_OK(elsewhere);
    EXPECT_FALSE(*elsewhere);
    ASSERT_EQ(pending_of("bob").size(), 1u);

    // The spool removed under the kept connection (its files deleted): the
    // next message goes to the spool at the path, not to the removed file.
    // Windows does not delete a file that SQLite holds open.
    if (platform::os_family() != platform::OsFamily::posix) return;
    const auto spool = spool_db_path_in(base, "bob");
    // The empty suffix names the database itself; the other two are its log and index.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(spool.string() + suffix);
    }
    // The path has to be compared with the file held open. Writing through the old handle would
    // succeed and the message would vanish with the deleted file.
    auto after = received.queue("bob", "K-2", "alice@A", "two", now);
    ASSERT_OK(after);
    EXPECT_TRUE(*after);
    ASSERT_OK(received.sync("bob"));
    // `one` went with the removed spool, so only the message queued since is there.
    const auto rows = pending_of("bob");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "two");
}

TEST(BridgeReceivedTest, ABatchIsQueuedInOneCommitEachIdOnce) {
    test::TestHome home;
    const auto base = wyxery_dir();
    const std::int64_t now = 1'800'000'000;
    ReceivedQueue received(base);
    // Recorded before the batch, so the batch meets one id that is already in the spool and one
    // that it repeats itself.
    ASSERT_OK(received.queue("bob", "B-1", "alice@A", "already here", now));
    const std::vector<ReceivedMessage> batch = {{"B-2", "alice@A", "two"},
                                                {"B-1", "alice@A", "already here"},
                                                {"B-2", "alice@A", "two"},
                                                {"", "carol@A", "no id"}};
    auto fresh = received.queue("bob", batch, now);
    ASSERT_OK(fresh);
    // One flag for each input, in input order: `B-2` is new, `B-1` was recorded earlier, the
    // second `B-2` repeats the first within the batch, and the empty id is always new.
    EXPECT_EQ(*fresh, (std::vector<bool>{true, false, false, true}));
    ASSERT_OK(received.sync("bob"));
    const auto rows = pending_of("bob");
    // The earlier message and the two fresh ones, in the order they were queued.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].body, "already here");
    EXPECT_EQ(rows[1].body, "two");
    EXPECT_EQ(rows[2].body, "no id");
    EXPECT_EQ(rows[2].from_id, "carol@A");
}

TEST(BridgeReceivedTest, MoreAgentsThanKeptConnectionsAreQueuedFirstAndSyncedAfter) {
    test::TestHome home;
    const auto base = wyxery_dir();
    const std::int64_t now = 1'800'000'000;
    ReceivedQueue received(base);
    // As one fetch's messages go: every agent queued, then every one synced.
    const std::size_t agents = ReceivedQueue::k_kept + 4;
    for (std::size_t i = 0; i < agents; ++i) {
        SCOPED_TRACE(i);
        const std::string agent = "ag" + std::to_string(i);
        ASSERT_OK(received.queue(agent, "E-" + std::to_string(i), "alice@A", "hello", now));
    }
    for (std::size_t i = 0; i < agents; ++i) {
        SCOPED_TRACE(i);
        ASSERT_OK(received.sync("ag" + std::to_string(i)));
        // Each agent has its one message, so none was lost or doubled when the number was
        // exceeded.
        EXPECT_EQ(pending_of("ag" + std::to_string(i)).size(), 1u);
    }
    // Synced, they make room again.
    ASSERT_OK(received.queue("late", "E-late", "alice@A", "hello", now));
    ASSERT_OK(received.sync("late"));
}

TEST(BridgeStoreTest, KeptMessagesGoInTheOrderTheServerTookThem) {
    test::TestHome home;
    auto store = open_bridge_store(bridge_dir());
    ASSERT_OK(store);
    const std::int64_t now = 1'800'000'000;
    // Offered again in another order than they were sent: "two" reached its
    // last try before "one" did.
    ASSERT_OK(hold_received(*store, "dead", {"B-2", "alice@A", "two"}, 12, now));
    ASSERT_OK(hold_received(*store, "late", {"B-3", "alice@A", "three"}, 13, now));
    ASSERT_OK(hold_received(*store, "dead", {"B-1", "alice@A", "one"}, 11, now));
    // Flattens each row to `agent:body`, so one comparison covers the agent, the text, the order
    // and the count.
    const auto bodies = [](const std::vector<HeldReceived>& rows) {
        std::vector<std::string> out;
        for (const HeldReceived& row : rows) out.push_back(row.agent + ":" + row.message.body);
        return out;
    };
    auto heads = oldest_held_per_agent(*store, 10);
    ASSERT_OK(heads);
    // One row for each agent, its lowest number: 11 for `dead` and 13 for `late`. Going by the
    // order of the calls, `dead` would show `two`.
    EXPECT_EQ(bodies(*heads), (std::vector<std::string>{"dead:one", "late:three"}));
    auto dead = list_held_received(*store, "dead", 10);
    ASSERT_OK(dead);
    EXPECT_EQ(bodies(*dead), (std::vector<std::string>{"dead:one", "dead:two"}));
    ASSERT_OK(remove_held_received(*store, dead->front().id));
    heads = oldest_held_per_agent(*store, 1);
    ASSERT_OK(heads);
    // With 11 removed, `dead` stands at 12, still ahead of `late` at 13, and the limit of 1 keeps
    // only the first agent.
    EXPECT_EQ(bodies(*heads), (std::vector<std::string>{"dead:two"}));
}

TEST(BridgeStoreTest, TheWakeIsTheBridgesOwnUntilItTakesItAway) {
    test::TestHome home;
    const auto dir = bridge_dir();
    auto db = open_bridge_store(dir);
    ASSERT_OK(db);
    // Commits a row and returns the wake that the commit found in the store. No wake and a failed
    // commit both come back empty, but the failure is recorded first.
    const auto commit_sees = [&]() -> std::optional<BridgeWake> {
        auto wake = commit_to_outbox({"bob", "build"}, "alice", "x", dir);
        EXPECT_OK(wake);
        return wake ? *wake : std::nullopt;
    };
    EXPECT_EQ(commit_sees(), std::nullopt);
    ASSERT_OK(set_bridge_wake(*db, {"127.0.0.1:4000", 42}));
    EXPECT_EQ(commit_sees(), (BridgeWake{"127.0.0.1:4000", 42}));
    // A bridge that started since owns the wake: the one before leaves it.
    ASSERT_OK(clear_bridge_wake(*db, 4));
    EXPECT_EQ(commit_sees(), (BridgeWake{"127.0.0.1:4000", 42}));
    // The number must match the stored one for the wake to go: 4 left it in place, 42 removes it.
    ASSERT_OK(clear_bridge_wake(*db, 42));
    EXPECT_EQ(commit_sees(), std::nullopt);
}

TEST(BridgeSendTest, AStoreRemovedBetweenSendsIsMadeAgainAndKeepsTheNextMessage) {
    // Only where a file held open can be deleted, as a store under a
    // sender's kept connection can on POSIX.
    if (platform::os_family() != platform::OsFamily::posix) GTEST_SKIP();
    test::TestHome home;
    const auto dir = bridge_dir();
    // Makes the store and leaves this thread with a kept connection to it, which the deletion
    // below then makes stale.
    auto first = send_message("bob@build", "alice", "first");
    ASSERT_OK(first);
    EXPECT_EQ(*first, SendOutcome::forwarded);
    for (const char* file : {"bridge.db", "bridge.db-wal", "bridge.db-shm"}) {
        std::filesystem::remove(dir / file);
    }
    // The connection this thread kept leads to the removed file: a row
    // committed there would be reported forwarded and never published.
    auto second = send_message("bob@build", "alice", "second");
    ASSERT_OK(second);
    EXPECT_EQ(*second, SendOutcome::forwarded);
    const auto rows = outbox_rows();
    // The first row was deleted with its file. The second has to be in the store that now lies at
    // the path.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "second");
}

TEST(BridgeSendTest, ASenderKnocksOnTheBridgeOnceItsRowIsCommitted) {
    test::TestHome home;
    // Port 0 lets the system pick a free port. The socket listens before the send, so the sender's
    // connection can complete in the backlog although this same thread accepts it only later.
    auto wake = platform::TcpListener::bind("127.0.0.1:0", 8);
    ASSERT_OK(wake);
    // The port is known only after binding, so the address stored for senders is read back from
    // the socket.
    auto address = wake->local_address();
    ASSERT_OK(address);
    {
        auto db = open_bridge_store(bridge_dir());
        ASSERT_OK(db);
        ASSERT_OK(set_bridge_wake(*db, {*address, platform::current_pid()}));
    }
    const auto outcome = send_message("bob@build", "alice", "knock");
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, SendOutcome::forwarded);
    auto waiting = wake->wait_readable(10'000);
    ASSERT_OK(waiting);
    ASSERT_TRUE(*waiting);
    auto knock = wake->accept();
    ASSERT_OK(knock);
    // No byte: the end of the stream.
    char byte = 0;
    // Zero bytes read means that the sender connected and closed: the connection itself is the
    // whole signal.
    auto got = knock->read_some(&byte, 1);
    ASSERT_OK(got);
    EXPECT_EQ(*got, 0u);
    EXPECT_EQ(outbox_rows().size(), 1u);

    // A wake nobody answers at any more costs the sender nothing.
    wake->close();
    ASSERT_OK(send_message("bob@build", "alice", "nobody"));
    // The row is committed whether or not the knock gets through.
    EXPECT_EQ(outbox_rows().size(), 2u);
}

TEST(BridgeStoreTest, PresenceIsReplacedWhole) {
    test::TestHome home;
    const auto dir = bridge_dir();
    // A store that was never made is no error: the result is a success that holds nothing.
    auto none = load_presence(dir);
    ASSERT_OK(none);
    EXPECT_FALSE(*none);
    auto db = open_bridge_store(dir);
    ASSERT_OK(db);
    ASSERT_OK(store_presence(*db, {"lap", 100, {{"build", "bob", 90}, {"lap", "alice", 95}}}));
    // The second snapshot names neither `bob` nor `alice`. Both must be gone afterwards, so rows
    // are replaced and not merged.
    ASSERT_OK(store_presence(*db, {"lap", 200, {{"build", "carol", 190}}}));
    auto loaded = load_presence(dir);
    ASSERT_OK(loaded);
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->own_host, "lap");
    EXPECT_EQ((*loaded)->fetched_at, 200);
    EXPECT_EQ((*loaded)->rows, (std::vector<PresenceRow>{{"build", "carol", 190}}));
}

TEST(BridgeSendTest, RemoteAddressIsCommittedToTheOutboxOnly) {
    test::TestHome home;
    const auto outcome = send_message("bob@build", "alice", "over there");
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, SendOutcome::forwarded);
    // The other sending function takes the same route, here with an empty sender.
    ASSERT_OK(send_to_agent("bob@build", "", "second"));
    const auto rows = outbox_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].to, (RemoteAddress{"bob", "build"}));
    EXPECT_EQ(rows[0].from_id, "alice");
    EXPECT_EQ(rows[0].body, "over there");
    EXPECT_EQ(rows[1].body, "second");
    // Nothing local: neither a perch for the address nor for the bare agent.
    EXPECT_FALSE(std::filesystem::exists(perch_dir_in(wyxery_dir(), "bob@build")));
    EXPECT_FALSE(std::filesystem::exists(perch_dir_in(wyxery_dir(), "bob")));
}

TEST(BridgeSendTest, MalformedAddressGoesNowhere) {
    test::TestHome home;
    // The dot makes the host invalid. The id must not be taken for a local agent's name instead,
    // so neither the bridge's store nor a perch may appear.
    const auto outcome = send_message("bob@bad.host", "alice", "x");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, ErrorKind::invalid_input);
    EXPECT_FALSE(std::filesystem::exists(bridge_dir() / "bridge.db"));
    EXPECT_FALSE(std::filesystem::exists(perch_dir_in(wyxery_dir(), "bob@bad.host")));
}

TEST(BridgeSendTest, BareIdStillReachesTheLocalSpool) {
    test::TestHome home;
    const auto outcome = send_message("bob", "alice", "here");
    ASSERT_OK(outcome);
    EXPECT_EQ(*outcome, SendOutcome::queued);
    // A local send does not even create the bridge's store.
    EXPECT_FALSE(std::filesystem::exists(bridge_dir() / "bridge.db"));
}

}  // namespace
}  // namespace vqs
