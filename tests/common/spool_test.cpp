// The message spool against real SQLite files in a private home.
#include "common/spool/spool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/now.hpp"
#include "common/wyxery/home.hpp"
#include "harness/test_home.hpp"
#include "platform/system.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

using sqlite::Database;
using sqlite::StepResult;

// As sqlite_master keeps it: SQLite drops the statement's "IF NOT EXISTS"
// and stores the rest, whitespace included, verbatim.
constexpr std::string_view k_expected_table = R"(CREATE TABLE messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        ))";

// Where open_spool is expected to look for the spool of `id` under the current home. Tests use it
// to put a file there first, such as an old table, a foreign table or plain garbage, and then let
// the spool operations meet it.
std::filesystem::path spool_path(std::string_view id) {
    return wyxery_dir() / path_from_utf8(id) / "spool.db";
}

// A configured connection to the spool, for arranging rows the public
// operations never write (ttl, deferred, damaged values).
Database connect(std::string_view id) {
    // open_spool creates a missing spool, so tests also call this to get an empty one. A failed
    // open is recorded by EXPECT_TRUE and a default-constructed Database is returned, because an
    // ASSERT cannot leave a function that returns a value.
    auto db = open_spool(id, wyxery_dir());
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
    return db.ok() ? std::move(db).value() : Database();
}

// ASSERT_TRUE returns from this helper, not from the test that called it: after a failing
// statement the test carries on with the failure recorded. The helper has to return void for
// ASSERT_TRUE to compile.
void exec_or_fail(Database& db, const std::string& sql) {
    auto result = db.exec(sql);
    ASSERT_TRUE(result.ok()) << sql << ": " << (result.ok() ? "" : result.error().message);
}

// Reads column 0 of the first row and ignores further rows. A statement that does not prepare,
// fails or yields no row gives nullopt, which is unequal to any number, so
// `EXPECT_EQ(query_int(...), 0)` cannot pass on a broken query.
std::optional<std::int64_t> query_int(Database& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::nullopt;
    auto step = stmt->step();
    if (!step || *step != StepResult::row) return std::nullopt;
    return stmt->column_int64(0);
}

std::optional<std::string> query_text(Database& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::nullopt;
    auto step = stmt->step();
    if (!step || *step != StepResult::row) return std::nullopt;
    return stmt->column_text(0);
}

// Inserts a row with every column spelled out; `created_at` is an SQL
// expression so that tests can store a text there.
void insert_row(Database& db, std::string_view from_id, std::string_view body,
                const std::string& created_at, std::int64_t ttl, std::int64_t deferred) {
    // The values are pasted into the statement, so `from_id` and `body` must not contain a single
    // quote, and a text for `created_at` brings its own quotes, as in "'yesterday'". The
    // `delivered` column is not named: the row takes the table's default 0 and starts out pending.
    exec_or_fail(db,
                 "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                 "VALUES ('" +
                     std::string(from_id) + "', '" + std::string(body) + "', " + created_at + ", " +
                     std::to_string(ttl) + ", " + std::to_string(deferred) + ")");
}

// Keeps the order of the rows, so comparing the result with a list checks order as well as
// content. The overload below does the same for drained rows, which lets bodies_of call one name
// for both types.
std::vector<std::string> bodies(const std::vector<SpoolMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.body);
    return out;
}

std::vector<std::string> bodies(const std::vector<DrainedMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.body);
    return out;
}

// The taking and listing operations by name, each reduced to the bodies it
// returns (taken texts carry no sender in these tests).
struct Reader {
    // The key by which tests pick one reader from k_readers. The names in their expectation tables
    // must match it exactly.
    const char* name;
    std::function<Result<std::vector<std::string>>(std::string_view)> read;
};

// Brings the differing result types to one: an error passes through unchanged, a list of strings
// is moved out, and row structs are reduced to their bodies. The choice must be `if constexpr`,
// since there is no bodies overload for a vector of strings and the other branch would not
// compile.
template <class T>
Result<std::vector<std::string>> bodies_of(Result<std::vector<T>> result) {
    if (!result) return result.error();
    if constexpr (std::is_same_v<T, std::string>) {
        return std::move(result).value();
    } else {
        return bodies(*result);
    }
}

// wyxery_dir() is called inside the lambdas, at the time of the read. This table is built once for
// the program while each test sets up its own TestHome, so a directory stored here would be the
// wrong one.
const Reader k_readers[] = {
    {"take_undelivered",
     [](std::string_view id) { return bodies_of(take(id, wyxery_dir(), k_select_undelivered)); }},
    {"take_ready",
     [](std::string_view id) { return bodies_of(take(id, wyxery_dir(), k_select_ready)); }},
    {"drain_undelivered",
     [](std::string_view id) { return bodies_of(drain_undelivered(id, wyxery_dir())); }},
    {"peek_undelivered",
     [](std::string_view id) { return bodies_of(peek_undelivered(id, wyxery_dir())); }},
};

// Peeking goes through the creating open, so even this look at an unknown id leaves a directory
// and a database behind. The history readers tested further down behave the other way round.
TEST(SpoolTest, PeekOnAMissingSpoolCreatesIt) {
    test::TestHome home;
    const auto perch = wyxery_dir() / "fresh";
    ASSERT_FALSE(std::filesystem::exists(perch));
    auto peeked = peek_undelivered("fresh", wyxery_dir());
    ASSERT_OK(peeked);
    EXPECT_TRUE(peeked->empty());
    EXPECT_TRUE(std::filesystem::is_directory(perch));
    EXPECT_TRUE(std::filesystem::is_regular_file(perch / "spool.db"));
}

// Neither "deep" nor "er" exists beforehand, so the open has to make three directory levels: the
// two of the base and the agent's own.
TEST(SpoolTest, OpenCreatesMissingParentsAndTheExactTable) {
    test::TestHome home;
    const auto base = home.root() / "deep" / "er";
    auto db = open_spool("agent", base);
    ASSERT_OK(db);
    EXPECT_TRUE(std::filesystem::is_regular_file(base / "agent" / "spool.db"));
    if (platform::os_family() == platform::OsFamily::posix) {
        // The spool makes its directories the home's one way: owner-only.
        for (const auto& dir : {home.root() / "deep", base, base / "agent"}) {
            // perms::all masks the status down to the nine read, write and execute bits, which
            // must then equal 0700. One group or other bit, say 0750, fails the check; a
            // set-group-id bit taken over from a parent does not.
            EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_all)
                << dir;
        }
    }
    // This compares the stored statement character by character, so even a change of indentation
    // in the spool's CREATE TABLE shows up here.
    EXPECT_EQ(query_text(*db, "SELECT sql FROM sqlite_master WHERE name='messages'"),
              std::string(k_expected_table));
    EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db->busy_wait(), sqlite::k_busy_timeout);
}

TEST(SpoolTest, ReopeningACurrentSpoolKeepsItsRows) {
    test::TestHome home;
    ASSERT_OK(spool_message("a", "b", "kept", wyxery_dir()));
    // The second open re-runs the create statement and both migrations; the
    // migrations fail on the current table and that failure must not surface.
    auto peeked = peek_undelivered("a", wyxery_dir());
    ASSERT_OK(peeked);
    EXPECT_EQ(bodies(*peeked), std::vector<std::string>{"kept"});
}

TEST(SpoolTest, SpoolMessageStoresTheRowAndSetsTheMarker) {
    test::TestHome home;
    // The clock is read on both sides of the call and the stored time only has to lie between the
    // two, so a second that ticks over during the insert does no harm.
    const auto before = now_secs();
    ASSERT_OK(spool_message("to", "from", "line1\nline2 \xC3\xA9", wyxery_dir()));
    const auto after = now_secs();
    EXPECT_TRUE(std::filesystem::exists(has_messages_path("to")));
    // The marker belongs to the recipient. One in the sender's perch would announce a message that
    // is not there.
    EXPECT_FALSE(std::filesystem::exists(has_messages_path("from")));

    auto peeked = peek_undelivered("to", wyxery_dir());
    ASSERT_OK(peeked);
    ASSERT_EQ(peeked->size(), 1u);
    const SpoolMessage& m = peeked->front();
    // The first row of a fresh AUTOINCREMENT table gets id 1.
    EXPECT_EQ(m.id, 1);
    EXPECT_EQ(m.from_id, "from");
    EXPECT_EQ(m.body, "line1\nline2 \xC3\xA9");
    EXPECT_GE(m.created_at, before);
    EXPECT_LE(m.created_at, after);

    // SpoolMessage does not carry these three columns, so they are read with plain SQL. Zero in
    // all of them means no expiry, pending and not held back.
    Database db = connect("to");
    EXPECT_EQ(query_int(db, "SELECT ttl_seconds FROM messages"), 0);
    EXPECT_EQ(query_int(db, "SELECT delivered FROM messages"), 0);
    EXPECT_EQ(query_int(db, "SELECT deferred FROM messages"), 0);
}

TEST(SpoolTest, SpoolMessageToAnotherBaseStillMarksTheHomePerch) {
    test::TestHome home;
    // The marker is written below the resolved home, not below `base`; with
    // no perch there it is silently skipped and the insert still succeeds.
    const auto base = home.root() / "elsewhere";
    ASSERT_OK(spool_message("x", "y", "hi", base));
    EXPECT_TRUE(std::filesystem::is_regular_file(base / "x" / "spool.db"));
    EXPECT_FALSE(std::filesystem::exists(has_messages_path("x")));
    EXPECT_FALSE(std::filesystem::exists(base / "x" / ".has-messages"));

    // Creating the perch below the home is the one thing that changes between the two sends. The
    // second still goes to `base`, yet its marker now appears in the home.
    std::filesystem::create_directories(perch_dir("x"));
    ASSERT_OK(spool_message("x", "y", "again", base));
    EXPECT_TRUE(std::filesystem::exists(has_messages_path("x")));
}

// A delivery that fails part-way (a write to the agent that failed): only
// the rows it counted are marked delivered, for every taking operation.
TEST(SpoolTest, RowsCountAsDeliveredOnlyOnceDelivered) {
    // A type local to the test: EXPECT_THROW then accepts the delivery's own exception and nothing
    // the spool might throw.
    struct Failure {};
    // The parameter is `auto` because two of the takers hand over strings and the third hands over
    // DrainedMessage rows. The count is raised to 1 before the throw, and the take has to mark
    // that many rows from the front although the call ends in an exception.
    const auto fail_after_one = [](const auto& rows, std::size_t& delivered) {
        EXPECT_EQ(rows.size(), 3u);
        ++delivered;
        throw Failure{};
    };
    // Spelling out DeliverRows<...> fixes the row type with which the generic lambda is called.
    // Each taker is wrapped as a plain function so that one loop can run the same checks on all
    // three.
    const std::function<void()> takers[] = {
        [&] {
            (void)take("me", wyxery_dir(), k_select_undelivered,
                       DeliverRows<std::string>(fail_after_one));
        },
        [&] {
            (void)take("me", wyxery_dir(), k_select_ready,
                       DeliverRows<std::string>(fail_after_one));
        },
        [&] {
            (void)drain_undelivered("me", wyxery_dir(),
                                    DeliverRows<DrainedMessage>(fail_after_one));
        },
    };
    // The loop variable hides the function of the same name, which is why the call further down is
    // written vqs::take.
    for (const auto& take : takers) {
        test::TestHome home;
        for (const char* body : {"one", "two", "three"}) {
            ASSERT_OK(spool_message("me", "", body, wyxery_dir()));
        }
        // Three rows are handed over and one is counted, so "one" is marked and "two" and "three"
        // must still be pending after the exception.
        EXPECT_THROW(take(), Failure);
        const auto left = bodies_of(peek_undelivered("me", wyxery_dir()));
        ASSERT_OK(left);
        EXPECT_EQ(*left, (std::vector<std::string>{"two", "three"}));

        // A delivery that returns counts every row; none is handed twice.
        std::vector<std::string> seen;
        // This delivery leaves its counter alone and returns normally. The result is still 2, the
        // number of rows handed over, so a callback needs to count only if it can stop part-way.
        auto taken =
            vqs::take("me", wyxery_dir(), k_select_undelivered,
                      [&](const std::vector<std::string>& texts, std::size_t&) { seen = texts; });
        ASSERT_OK(taken);
        EXPECT_EQ(*taken, 2u);
        EXPECT_EQ(seen, (std::vector<std::string>{"two", "three"}));
        EXPECT_TRUE(bodies_of(peek_undelivered("me", wyxery_dir())).value().empty());
    }
}

// A row queued inside the take comes after the rows queued before it and
// is committed with their marks; `stored` tells whether it is in the spool
// when the delivery failed part-way.
TEST(SpoolTest, ARowQueuedInsideTheTakeComesLastAndIsStoredWithTheMarks) {
    // The row "older" is already in the spool when the take begins, while "queued" is inserted by
    // the take itself. Both then come out of one delivery, in that order.
    test::TestHome home;
    ASSERT_OK(spool_message("me", "a", "older", wyxery_dir()));
    Database db = connect("me");
    std::vector<std::string> seen;
    // Passed by reference rather than returned, so the caller can still read it when the delivery
    // throws and there is no return value.
    bool stored = false;
    auto taken = take_after_queueing(
        db, k_select_ready, QueuedRow{"me", "queued"},
        [&](const std::vector<std::string>& texts, std::size_t&) { seen = texts; }, stored);
    ASSERT_OK(taken);
    EXPECT_EQ(*taken, 2u);
    EXPECT_TRUE(stored);
    EXPECT_EQ(seen, (std::vector<std::string>{fold_reply_to("a", "older"),
                                              fold_reply_to("me", "queued")}));
    // Two marks: the row inserted during the take is marked in the same way as the one that
    // waited.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 2);

    // Delivery fails after the older row: that one is delivered, the queued
    // one is stored and pending.
    struct Failure {};
    // Both rows of the first part are delivered by now, so the next take sees exactly two texts,
    // this one and the row it queues itself.
    ASSERT_OK(spool_message("me", "a", "older again", wyxery_dir()));
    // Reset so that the true checked below can only come from the second call.
    stored = false;
    const DeliverRows<std::string> fail_after_one = [](const std::vector<std::string>& texts,
                                                       std::size_t& delivered) {
        EXPECT_EQ(texts.size(), 2u);
        ++delivered;
        throw Failure{};
    };
    EXPECT_THROW((void)take_after_queueing(db, k_select_ready, QueuedRow{"me", "queued again"},
                                           fail_after_one, stored),
                 Failure);
    // The insert outlives the failed delivery. A caller that finds true here must not queue the
    // message again, or the recipient would get it twice.
    EXPECT_TRUE(stored);
    const auto left = bodies_of(peek_undelivered("me", wyxery_dir()));
    ASSERT_OK(left);
    EXPECT_EQ(*left, (std::vector<std::string>{"queued again"}));
}

TEST(SpoolTest, TakeUndeliveredReturnsEachPendingRowOnceInOrder) {
    test::TestHome home;
    // An empty sender adds no reply line, so the taken texts equal these bodies and can be
    // compared directly.
    for (const char* body : {"one", "two", "three"}) {
        ASSERT_OK(spool_message("me", "", body, wyxery_dir()));
    }
    auto peeked = peek_undelivered("me", wyxery_dir());
    ASSERT_OK(peeked);
    ASSERT_EQ(peeked->size(), 3u);
    EXPECT_EQ((*peeked)[0].id, 1);
    EXPECT_EQ((*peeked)[2].id, 3);

    auto taken = take("me", wyxery_dir(), k_select_undelivered);
    ASSERT_OK(taken);
    EXPECT_EQ(*taken, (std::vector<std::string>{"one", "two", "three"}));

    // The first take marked all three rows, so the same query now finds nothing: an empty list and
    // a success, not an error.
    auto again = take("me", wyxery_dir(), k_select_undelivered);
    ASSERT_OK(again);
    EXPECT_TRUE(again->empty());
    auto after = peek_undelivered("me", wyxery_dir());
    ASSERT_OK(after);
    EXPECT_TRUE(after->empty());

    // Taken rows stay in the table, marked delivered.
    Database db = connect("me");
    // Taking is an update and not a delete. The rows that stay behind are what list_delivered
    // later shows as history.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 3);
}

TEST(SpoolTest, TakingFoldsTheSenderIntoTheText) {
    struct Case {
        const char* from_id;
        const char* body;
        const char* expected;
    };
    // The cases cover a sender, no sender, a body with several lines and an empty body. With a
    // sender the first line is there even when the body is empty, so "a" and "" give
    // "__REPLY_TO__:a\n".
    const Case cases[] = {
        {"a", "hi", "__REPLY_TO__:a\nhi"},
        {"", "hi", "hi"},
        {"agent-7", "two\nlines\n", "__REPLY_TO__:agent-7\ntwo\nlines\n"},
        {"a", "", "__REPLY_TO__:a\n"},
    };
    // Both statements have to return the sender along with the body, so each one is run over the
    // full table of cases in a home of its own.
    for (const std::string_view select : {k_select_undelivered, k_select_ready}) {
        test::TestHome home;
        for (const Case& c : cases) ASSERT_OK(spool_message("me", c.from_id, c.body, wyxery_dir()));
        auto taken = take("me", wyxery_dir(), select);
        ASSERT_OK(taken);
        // ASSERT rather than EXPECT, because the loop below indexes `taken` by the number of
        // cases.
        ASSERT_EQ(taken->size(), std::size(cases));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ((*taken)[i], cases[i].expected);
            // The listener splits what it takes; the round trip gives the
            // sender back (the body loses only trailing line feeds).
            const ReplySplit split = split_reply_to((*taken)[i]);
            EXPECT_EQ(split.reply_to, cases[i].from_id);
        }
    }
}

TEST(SpoolTest, DrainReturnsSenderAndTimeAndMarksDelivered) {
    test::TestHome home;
    Database db = connect("me");
    // The times 1000 and 2000 are long past, but a ttl of 0 means no expiry, so neither row is
    // purged. The second row is deferred and is drained all the same.
    insert_row(db, "x", "old", "1000", 0, 0);
    insert_row(db, "", "new", "2000", 0, 1);
    auto drained = drain_undelivered("me", wyxery_dir());
    ASSERT_OK(drained);
    EXPECT_EQ(*drained, (std::vector<DrainedMessage>{{"x", "old", 1000}, {"", "new", 2000}}));
    auto again = drain_undelivered("me", wyxery_dir());
    ASSERT_OK(again);
    EXPECT_TRUE(again->empty());
}

TEST(SpoolTest, DeferredRowsAreSkippedOnlyByTheReadyReaders) {
    // Only "held" has the deferred flag. It sits between two plain rows, so the lists also show
    // that leaving it out does not disturb the order of the others.
    struct Expectation {
        const char* reader;
        std::vector<std::string> bodies;
    };
    const Expectation expectations[] = {
        {"take_undelivered", {"plain", "held", "plain2"}},
        {"take_ready", {"plain", "plain2"}},
        {"drain_undelivered", {"plain", "held", "plain2"}},
        {"peek_undelivered", {"plain", "held", "plain2"}},
    };
    for (const Expectation& e : expectations) {
        SCOPED_TRACE(e.reader);
        test::TestHome home;
        {
            Database db = connect("me");
            // strftime returns text, which the column's INTEGER affinity turns into a number on
            // insert. The row therefore reads as an ordinary time, unlike one whose text does not
            // look like a number.
            insert_row(db, "", "plain", "strftime('%s','now')", 0, 0);
            insert_row(db, "", "held", "strftime('%s','now')", 0, 1);
            insert_row(db, "", "plain2", "strftime('%s','now')", 0, 0);
        }
        // Counted before the reader runs, since a taking reader would mark the rows and change the
        // answer. Three rows are pending and one is deferred, which leaves 2.
        auto count = count_ready("me", wyxery_dir());
        ASSERT_OK(count);
        EXPECT_EQ(*count, 2);
        // The name is wrapped in std::string so that the texts are compared; comparing two `const
        // char*` would compare addresses.
        const auto reader =
            std::find_if(std::begin(k_readers), std::end(k_readers),
                         [&](const Reader& r) { return r.name == std::string(e.reader); });
        ASSERT_NE(reader, std::end(k_readers));
        auto read = reader->read("me");
        ASSERT_OK(read);
        EXPECT_EQ(*read, e.bodies);
    }
}

TEST(SpoolTest, TakeReadyLeavesDeferredRowsPending) {
    test::TestHome home;
    {
        Database db = connect("me");
        // The held row goes in first and has the lower id, so the ready take must step over it to
        // reach "ready".
        insert_row(db, "", "held", "1", 0, 1);
    }
    ASSERT_OK(spool_message("me", "", "ready", wyxery_dir()));
    auto taken = take("me", wyxery_dir(), k_select_ready);
    ASSERT_OK(taken);
    EXPECT_EQ(*taken, std::vector<std::string>{"ready"});
    // The wider statement now returns "held" alone: "ready" was marked by the take before it, and
    // "held" was left untouched.
    auto rest = take("me", wyxery_dir(), k_select_undelivered);
    ASSERT_OK(rest);
    EXPECT_EQ(*rest, std::vector<std::string>{"held"});
}

TEST(SpoolTest, TimeToLiveBoundaries) {
    // The boundary is one second wide, so the arrangement and the checks must
    // see the same clock second; a tick in between retries the attempt.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt gets a new home, so rows of an abandoned attempt cannot add to the counts
        // of the next.
        test::TestHome home;
        const std::int64_t now = now_secs();
        {
            Database db = connect("me");
            // The last second still counts as alive: (now - 10) + 10 equals now, and a row expires
            // only when that sum is less than now.
            insert_row(db, "", "at-limit", std::to_string(now - 10), 10, 0);
            // One second older: (now - 11) + 10 is now - 1, which is less than now, so this row
            // has expired.
            insert_row(db, "", "expired", std::to_string(now - 11), 10, 0);
            // A ttl of zero or less switches expiry off. Both this row and the next were created
            // at time 0 and would be long gone if their ttl were compared with the clock.
            insert_row(db, "", "zero-ttl", "0", 0, 0);
            insert_row(db, "", "negative-ttl", "0", -5, 0);
        }
        // count_ready does not purge: the expired row is still in the table,
        // excluded by the count's own condition.
        auto count = count_ready("me", wyxery_dir());
        ASSERT_OK(count);
        // This opens the spool once more before the rows are counted. The 4 expected below thus
        // also shows that opening does not purge; the peek that follows does, and leaves 3.
        Database db = connect("me");
        const auto rows_before_purge = query_int(db, "SELECT COUNT(*) FROM messages");
        auto peeked = peek_undelivered("me", wyxery_dir());
        ASSERT_OK(peeked);
        const auto rows_after_purge = query_int(db, "SELECT COUNT(*) FROM messages");
        // This has to stand after the last reading and before the first clock-dependent EXPECT. A
        // recorded failure cannot be taken back, so an attempt spoiled by a tick must be dropped
        // before it judges anything.
        if (now_secs() != now) continue;

        EXPECT_EQ(*count, 3);
        EXPECT_EQ(rows_before_purge, 4);
        EXPECT_EQ(bodies(*peeked),
                  (std::vector<std::string>{"at-limit", "zero-ttl", "negative-ttl"}));
        EXPECT_EQ(rows_after_purge, 3);
        return;
    }
    FAIL() << "the clock ticked during every attempt";
}

TEST(SpoolTest, PurgeDeletesDeliveredRowsTooAndIdsAreNotReused) {
    test::TestHome home;
    Database db = connect("me");
    insert_row(db, "", "gone", "0", 1, 0);
    // The purge condition looks at ttl and age alone, so a delivered row is deleted like a pending
    // one once 0 + 1 is behind the clock.
    exec_or_fail(db, "UPDATE messages SET delivered = 1");
    ASSERT_OK(purge_expired(db));
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages"), 0);
    ASSERT_OK(spool_message("me", "", "next", wyxery_dir()));
    auto peeked = peek_undelivered("me", wyxery_dir());
    ASSERT_OK(peeked);
    ASSERT_EQ(peeked->size(), 1u);
    // The table is empty at the time of the insert, yet the new row gets id 2: AUTOINCREMENT
    // remembers the highest id it gave out. A plain INTEGER PRIMARY KEY would start at 1 again.
    EXPECT_EQ(peeked->front().id, 2);
}

TEST(SpoolTest, AnOldLayoutTableIsMigrated) {
    test::TestHome home;
    const auto path = spool_path("old");
    std::filesystem::create_directories(path.parent_path());
    {
        // Database::open is used directly because open_spool would bring the table up to date at
        // once. This table lacks both `delivered` and `deferred`.
        auto db = Database::open(path);
        ASSERT_OK(db);
        exec_or_fail(*db,
                     "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT "
                     "NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds "
                     "INTEGER NOT NULL DEFAULT 0)");
        exec_or_fail(*db,
                     "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'first', 5), "
                     "('b', 'second', 6)");
    }
    // This open does the migration. The added columns give existing rows the value 0, so old
    // messages become pending and ready rather than lost.
    Database db = connect("old");
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0"),
              2);
    auto peeked = peek_undelivered("old", wyxery_dir());
    ASSERT_OK(peeked);
    // Ids, senders, bodies and times must come through unchanged: the migration adds columns and
    // does not rewrite the rows.
    EXPECT_EQ(*peeked, (std::vector<SpoolMessage>{{1, "a", "first", 5}, {2, "b", "second", 6}}));
    auto count = count_ready("old", wyxery_dir());
    ASSERT_OK(count);
    EXPECT_EQ(*count, 2);
}

// What the query planner does for `sql`: the details of EXPLAIN QUERY PLAN.
std::string query_plan(Database& db, std::string_view sql) {
    // EXPLAIN QUERY PLAN describes the statement without running it, so the DELETE among the
    // callers' texts removes nothing and the `?1` parameters can stay unbound.
    auto stmt = db.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    // The error goes back as the plan text. It does not contain the index name the test searches
    // for, so the check fails and prints the reason.
    if (!stmt) return "cannot prepare: " + stmt.error().message;
    std::string plan;
    while (true) {
        auto step = stmt->step();
        if (!step || *step != StepResult::row) break;
        // A plan has one row per step, and its columns are id, parent, an unused one and then the
        // readable detail, hence index 3.
        plan += stmt->column_text(3).value_or("?") + "\n";
    }
    return plan;
}

TEST(SpoolTest, PendingAndExpiringRowsAreFoundThroughIndexes) {
    test::TestHome home;
    const auto path = spool_path("old");
    std::filesystem::create_directories(path.parent_path());
    {
        // A spool as earlier releases left it: the exact table, no index.
        auto db = Database::open(path);
        ASSERT_OK(db);
        exec_or_fail(*db, std::string(k_expected_table));
    }
    Database db = connect("old");
    // The table was created without indexes, so the two found here were added by connect.
    EXPECT_EQ(query_int(db,
                        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                        "('messages_pending', 'messages_expiring')"),
              2);
    // A successful ADD COLUMN would have changed this stored text. Its staying equal shows that
    // the open added the indexes and left the current table as it was.
    EXPECT_EQ(query_text(db, "SELECT sql FROM sqlite_master WHERE name='messages'"),
              std::string(k_expected_table));
    // The first two are the constants the takes run with. The other three are written out here, so
    // they need to be kept in step by hand when the matching queries change.
    const std::string statements[] = {
        std::string(k_select_undelivered),
        std::string(k_select_ready),
        "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC",
        "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
        "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
        "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1",
    };
    for (const std::string& sql : statements) {
        const std::string plan = query_plan(db, sql);
        // The common prefix accepts either of the two indexes. The match is on SQLite's own
        // wording: for an index that holds all the columns a query needs, the plan says "USING
        // COVERING INDEX", which this search would not find.
        EXPECT_NE(plan.find("USING INDEX messages_"), std::string::npos) << sql << "\n" << plan;
    }
}

TEST(SpoolTest, DataVersionMovesOnlyWithOtherConnectionsCommits) {
    test::TestHome home;
    // Kept open for the whole test, because the number means something only when compared with an
    // earlier one from the same connection.
    Database kept = connect("me");
    const auto v0 = data_version(kept);
    ASSERT_OK(v0);
    EXPECT_EQ(data_version(kept).value_or(-1), *v0);

    ASSERT_OK(spool_message("me", "a", "from outside", wyxery_dir()));
    const auto v1 = data_version(kept);
    ASSERT_OK(v1);
    // Only a difference is required. How far the number moves is not part of the rule, so callers
    // should compare for equality and not for order.
    EXPECT_NE(*v1, *v0);

    // Taking through the kept connection is its own commit: no change seen.
    std::vector<std::string> seen;
    auto taken = take(kept, k_select_ready,
                      [&](const std::vector<std::string>& texts, std::size_t&) { seen = texts; });
    ASSERT_OK(taken);
    EXPECT_EQ(seen, std::vector<std::string>{"__REPLY_TO__:a\nfrom outside"});
    EXPECT_EQ(data_version(kept).value_or(-1), *v1);
    EXPECT_TRUE(peek_undelivered("me", wyxery_dir())->empty());

    // An insert through the kept connection has to be visible both to that connection, by
    // count_ready, and to a new one, by the peek.
    ASSERT_OK(insert_message(kept, "", "through the kept one"));
    EXPECT_EQ(count_ready(kept).value_or(-1), 1);
    EXPECT_EQ(bodies(peek_undelivered("me", wyxery_dir()).value()),
              std::vector<std::string>{"through the kept one"});
}

TEST(SpoolTest, RowsWithUnreadableColumnsAreSkipped) {
    test::TestHome home;
    {
        Database db = connect("me");
        insert_row(db, "", "good1", "7", 0, 0);
        // INTEGER affinity converts only text that looks like a number, so 'yesterday' is stored
        // as text. The ttl of 0 keeps the purge away from the row, which leaves the unreadable
        // column as the one reason for skipping it.
        insert_row(db, "", "bad-time", "'yesterday'", 0, 0);
        insert_row(db, "", "good2", "8", 0, 0);
    }
    auto peeked = peek_undelivered("me", wyxery_dir());
    ASSERT_OK(peeked);
    EXPECT_EQ(bodies(*peeked), (std::vector<std::string>{"good1", "good2"}));

    // Draining returns the time as well, so it skips the same row as the peek, and must not mark
    // what it did not return.
    auto drained = drain_undelivered("me", wyxery_dir());
    ASSERT_OK(drained);
    EXPECT_EQ(bodies(*drained), (std::vector<std::string>{"good1", "good2"}));

    // The skipped row was not marked; the three-column take does not read
    // created_at and so still returns it.
    auto taken = take("me", wyxery_dir(), k_select_undelivered);
    ASSERT_OK(taken);
    EXPECT_EQ(*taken, std::vector<std::string>{"bad-time"});
}

TEST(SpoolTest, ABodyStoredAsBlobIsSkipped) {
    test::TestHome home;
    {
        // TEXT affinity does not convert a blob, so the body keeps its blob type in the table.
        // That type decides here, not whether the bytes would make valid text.
        Database db = connect("me");
        exec_or_fail(db,
                     "INSERT INTO messages (from_id, body, created_at) VALUES ('', x'6869', 1)");
        insert_row(db, "", "text", "1", 0, 0);
    }
    auto taken = take("me", wyxery_dir(), k_select_undelivered);
    ASSERT_OK(taken);
    EXPECT_EQ(*taken, std::vector<std::string>{"text"});
}

TEST(SpoolTest, RowsWhoseTextIsNotUtf8AreSkipped) {
    test::TestHome home;
    {
        // The casts give these values the type TEXT, so the blob rule of the previous test does
        // not apply and the encoding alone is judged. The first row has a bad body and the second
        // a bad sender; either is enough to skip a row.
        Database db = connect("me");
        exec_or_fail(db,
                     "INSERT INTO messages (from_id, body, created_at) VALUES "
                     "('', CAST(x'6869ff' AS TEXT), 1), (CAST(x'c0af' AS TEXT), 'bad sender', 1)");
        insert_row(db, "", "text", "1", 0, 0);
    }
    for (const Reader& reader : k_readers) {
        SCOPED_TRACE(reader.name);
        auto texts = reader.read("me");
        ASSERT_OK(texts);
        EXPECT_EQ(*texts, std::vector<std::string>{"text"});
        // Taking readers marked the good row; put it back for the next one.
        Database db = connect("me");
        // It resets all three rows, although only the good one can have been marked. The two
        // damaged rows stay pending for all the readers and must be skipped each time.
        exec_or_fail(db, "UPDATE messages SET delivered = 0");
    }
}

TEST(SpoolTest, AFailingUpdateLeavesEveryRowPending) {
    // Peeking is not in this list: it marks nothing, so a trigger on UPDATE would not stop it.
    const char* takers[] = {"take_undelivered", "take_ready", "drain_undelivered"};
    for (const char* name : takers) {
        SCOPED_TRACE(name);
        test::TestHome home;
        for (const char* body : {"one", "two", "three"}) {
            ASSERT_OK(spool_message("me", "", body, wyxery_dir()));
        }
        // The trigger is created through this connection but stored in the database file, so it
        // also applies to the connection the reader opens for itself.
        Database db = connect("me");
        // The first row's UPDATE succeeds; the second one's is refused.
        exec_or_fail(db,
                     "CREATE TRIGGER refuse_second BEFORE UPDATE ON messages WHEN OLD.id = 2 "
                     "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");

        const auto reader =
            std::find_if(std::begin(k_readers), std::end(k_readers),
                         [&](const Reader& r) { return r.name == std::string(name); });
        ASSERT_NE(reader, std::end(k_readers));
        auto taken = reader->read("me");
        ASSERT_FALSE(taken.ok());
        EXPECT_EQ(taken.error().message, "refused by test");

        // RAISE(ABORT) undoes the one failing statement and leaves the transaction open, with the
        // mark on row 1 still in it. Finding 3 pending rows, and not 2, shows that the taker
        // rolled the whole transaction back.
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 3);
        auto peeked = peek_undelivered("me", wyxery_dir());
        ASSERT_OK(peeked);
        EXPECT_EQ(bodies(*peeked), (std::vector<std::string>{"one", "two", "three"}));

        // Nothing is left locked: once the trigger is gone the rows come out.
        exec_or_fail(db, "DROP TRIGGER refuse_second");
        auto retried = reader->read("me");
        ASSERT_OK(retried);
        EXPECT_EQ(*retried, (std::vector<std::string>{"one", "two", "three"}));
    }
}

// Every operation against a spool that cannot serve it; each must fail
// with an error, never crash or return an empty success.
struct Operation {
    const char* name;
    // Reduced to a Status because the tests below ask only whether an operation failed and with
    // which error.
    std::function<Status(std::string_view)> run;
};

// Drops the value and keeps the error, so operations with different result types fit into one
// table.
template <class T>
Status status_of(const Result<T>& result) {
    if (!result) return result.error();
    return {};
}

// Both broken-spool tests run down this table, so an operation added here is checked against both
// kinds of damage. As with the readers, the home is looked up when the operation runs.
const Operation k_operations[] = {
    {"open_spool", [](std::string_view id) { return status_of(open_spool(id, wyxery_dir())); }},
    {"spool_message",
     [](std::string_view id) { return spool_message(id, "a", "b", wyxery_dir()); }},
    {"take_undelivered",
     [](std::string_view id) { return status_of(take(id, wyxery_dir(), k_select_undelivered)); }},
    {"take_ready",
     [](std::string_view id) { return status_of(take(id, wyxery_dir(), k_select_ready)); }},
    {"drain_undelivered",
     [](std::string_view id) { return status_of(drain_undelivered(id, wyxery_dir())); }},
    {"count_ready", [](std::string_view id) { return status_of(count_ready(id, wyxery_dir())); }},
    {"peek_undelivered",
     [](std::string_view id) { return status_of(peek_undelivered(id, wyxery_dir())); }},
};

TEST(SpoolTest, AFileThatIsNotADatabaseFailsEveryOperation) {
    test::TestHome home;
    const auto path = spool_path("junk");
    std::filesystem::create_directories(path.parent_path());
    // The file must not be empty: SQLite takes a file of length zero for a new database and would
    // simply create the tables in it.
    const std::string garbage(8192, '\x5a');
    test::write_text(path, garbage);
    for (const Operation& op : k_operations) {
        SCOPED_TRACE(op.name);
        const Status status = op.run("junk");
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().kind, ErrorKind::invalid_data);
        // The text is SQLite's own, so this also checks that its message reaches the caller
        // unaltered.
        EXPECT_EQ(status.error().message, "file is not a database");
    }
    // Checked after all the operations: a file that cannot be read as a spool must be left as
    // found, not replaced by a fresh one.
    EXPECT_EQ(test::read_text(path), garbage);
}

TEST(SpoolTest, AMessagesTableOfAnotherShapeFailsTheOperations) {
    test::TestHome home;
    const auto path = spool_path("odd");
    std::filesystem::create_directories(path.parent_path());
    {
        auto db = Database::open(path);
        ASSERT_OK(db);
        // A valid database whose table has the right name but none of the spool's columns. The
        // create statement leaves an existing table alone, so the mismatch appears only when a
        // message column is used.
        exec_or_fail(*db, "CREATE TABLE messages (topic TEXT, payload BLOB)");
        exec_or_fail(*db, "INSERT INTO messages VALUES ('t', x'00')");
    }
    for (const Operation& op : k_operations) {
        SCOPED_TRACE(op.name);
        const Status status = op.run("odd");
        // Opening only adds the two missing status columns; everything that
        // reads or writes messages needs columns this table does not have.
        if (std::string_view(op.name) == "open_spool") {
            // Success here does not prove that the spool is usable. Callers learn of a foreign
            // table from the first read or write.
            EXPECT_OK(status);
        } else {
            EXPECT_FALSE(status.ok());
        }
    }
}

TEST(SpoolTest, AFileInPlaceOfThePerchFailsTheOpen) {
    test::TestHome home;
    // An ordinary file takes the name the perch directory would need. The open has to report this
    // and must not remove the file to make room.
    test::write_text(wyxery_dir() / "blocked", "not a directory");
    auto db = open_spool("blocked", wyxery_dir());
    ASSERT_FALSE(db.ok());
    EXPECT_FALSE(db.error().message.empty());
    EXPECT_EQ(test::read_text(wyxery_dir() / "blocked"), "not a directory");

    // Below a file no directory can be created: the OS error comes back.
    auto below = open_spool("agent", wyxery_dir() / "blocked");
    ASSERT_FALSE(below.ok());
    EXPECT_FALSE(below.error().message.empty());
    // The send has to pass the failed open on to its caller, who would otherwise believe that the
    // message had been stored.
    EXPECT_FALSE(spool_message("agent", "", "x", wyxery_dir() / "blocked").ok());
}

// Connections that create the same spool at the same moment all switch it
// to WAL; SQLite answers some of them "database is locked" without waiting.
TEST(SpoolTest, SimultaneousFirstOpensOfANewSpoolAllSucceed) {
    test::TestHome home;
    const auto base = wyxery_dir();
    constexpr int k_rounds = 30;
    constexpr int k_openers = 6;
    std::vector<std::string> errors;
    std::mutex mutex;
    for (int round = 0; round < k_rounds; ++round) {
        // A new id per round, because the race exists only while the database file is being
        // created. A second round on the same spool would find WAL already switched on.
        const std::string id = "fresh-" + std::to_string(round);
        std::atomic<int> arrived{0};
        std::vector<std::thread> openers;
        for (int t = 0; t < k_openers; ++t) {
            // `t` is captured by value since the loop goes on changing it. The rest is captured by
            // reference, which holds because the threads are joined before `id` and `arrived` go
            // out of scope.
            openers.emplace_back([&, t] {
                // A simple barrier: each thread reports in and then yields until all six have
                // arrived, so that their first opens fall as close together as possible.
                ++arrived;
                while (arrived.load() < k_openers) std::this_thread::yield();
                if (auto sent = spool_message(id, "t", std::to_string(t), base); !sent) {
                    std::lock_guard<std::mutex> lock(mutex);
                    errors.push_back(id + ": " + sent.error().message);
                }
            });
        }
        for (auto& opener : openers) opener.join();
    }
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(errors.empty()) << errors.size() << " failed, first: " << errors.front();
}

TEST(SpoolTest, ConcurrentSpoolersAndATakerSeeEveryMessageOnce) {
    test::TestHome home;
    constexpr int k_writers = 4;
    constexpr int k_per_writer = 25;
    // 4 writers with 25 messages each make 100 distinct bodies, from "writer0-0" to "writer3-24".
    constexpr std::size_t k_total = k_writers * k_per_writer;
    const auto base = wyxery_dir();

    std::mutex mutex;
    std::vector<std::string> errors;
    // Counts how often each body was taken. A body missing from the map was lost, and a count
    // above 1 means that it was handed out twice.
    std::map<std::string, int> seen;
    std::atomic<int> writers_done{0};

    auto record_error = [&](const std::string& what, const Error& error) {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(what + ": " + error.message);
    };

    std::thread taker([&] {
        // Ends the loop if the writers hang or fall far behind, so the test fails with counts
        // instead of running forever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            // Read before the take on purpose. Were it read afterwards, a message stored between
            // the take and the check would stay behind in the spool while the thread returned.
            const bool finished = writers_done.load() == k_writers;
            auto taken = take("hub", base, k_select_undelivered);
            if (!taken) {
                record_error("take", taken.error());
            } else {
                std::lock_guard<std::mutex> lock(mutex);
                // The sender is folded into the taken text, so it is split off again to get back
                // the body the writer sent.
                for (const std::string& text : *taken) ++seen[split_reply_to(text).body];
            }
            // One more take after the writers are done collects the tail.
            if (finished || std::chrono::steady_clock::now() > deadline) return;
        }
    });

    std::vector<std::thread> writers;
    for (int w = 0; w < k_writers; ++w) {
        writers.emplace_back([&, w] {
            const std::string from = "writer" + std::to_string(w);
            for (int n = 0; n < k_per_writer; ++n) {
                const std::string body = from + "-" + std::to_string(n);
                if (auto sent = spool_message("hub", from, body, base); !sent) {
                    record_error("spool " + body, sent.error());
                }
            }
            // Raised after the writer's last send, and also when some of its sends failed, since
            // the taker waits for all four.
            ++writers_done;
        });
    }
    for (auto& t : writers) t.join();
    taker.join();

    EXPECT_TRUE(errors.empty()) << errors.size() << " errors, first: " << errors.front();
    EXPECT_EQ(seen.size(), k_total);
    // Together with the size check this proves exactly-once: 100 different bodies, each taken a
    // single time.
    for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
    auto rest = peek_undelivered("hub", base);
    ASSERT_OK(rest);
    EXPECT_TRUE(rest->empty());
}

// The history: rows printed without waiting in the spool join it as
// delivered rows, and a reader creates nothing.
TEST(SpoolTest, RecordedRowsJoinTheDeliveredHistoryAndReadersCreateNothing) {
    test::TestHome home;
    const auto missing = list_delivered("ghost", wyxery_dir(), 0, std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    // The plain open of an existing spool must give the same answer, since creating an empty one
    // would hide that the id is unknown.
    EXPECT_EQ(open_existing_spool("ghost", wyxery_dir()).error().kind, ErrorKind::not_found);
    EXPECT_FALSE(std::filesystem::exists(wyxery_dir() / "ghost"));

    ASSERT_OK(spool_message("hist", "ann", "queued", wyxery_dir()));
    auto db = connect("hist");
    // These rows go in already marked as delivered: the history lists them at once, while the peek
    // below finds only the message that is really waiting.
    ASSERT_OK(record_delivered(db, {{"bob", "printed at once"}, {"", "and another"}}));
    EXPECT_EQ(bodies(list_delivered("hist", wyxery_dir(), 0, std::nullopt).value()),
              (std::vector<std::string>{"printed at once", "and another"}));
    EXPECT_EQ(bodies(peek_undelivered("hist", wyxery_dir()).value()),
              (std::vector<std::string>{"queued"}));
    ASSERT_OK(take("hist", wyxery_dir(), k_select_ready));
    const auto all = list_delivered("hist", wyxery_dir(), 0, std::nullopt);
    ASSERT_OK(all);
    // "queued" was delivered last but comes first, because it entered the spool before the other
    // two. The list does not follow the order of delivery.
    EXPECT_EQ(bodies(*all), (std::vector<std::string>{"queued", "printed at once", "and another"}));
    EXPECT_EQ(all->at(1).from_id, "bob");
    // The recorded rows get the current time. The minute of slack keeps a slow run from failing.
    EXPECT_GE(all->at(1).created_at, now_secs() - 60);
}

// A follower sees each delivered row once, also a row delivered after rows
// with higher ids (it waited in the spool while they were printed at once).
TEST(SpoolTest, AFollowerSeesEveryDeliveryOnceInWhateverOrderItComes) {
    test::TestHome home;
    ASSERT_OK(spool_message("f", "a", "shown in the tail", wyxery_dir()));
    ASSERT_OK(take("f", wyxery_dir(), k_select_ready));
    // The ids matter from here on: "shown in the tail" is 1, "waits" is 2, "printed at once" will
    // be 3 and "queued later" 4.
    ASSERT_OK(spool_message("f", "a", "waits", wyxery_dir()));
    auto writer = connect("f");
    auto reader = open_existing_spool("f", wyxery_dir());
    ASSERT_OK(reader);

    HistoryCursor cursor;
    // Listing the tail also sets the cursor, so that following starts right behind what was shown.
    // "waits" is still pending and is not part of the tail.
    const auto tail = list_delivered(*reader, 0, 10, &cursor);
    ASSERT_OK(tail);
    EXPECT_EQ(bodies(*tail), std::vector<std::string>{"shown in the tail"});
    // A failed read returns a marker text instead of an empty list, as empty is what several of
    // the checks below expect.
    const auto next = [&] {
        auto rows = follow_delivered(*reader, cursor);
        EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
        return rows.ok() ? bodies(*rows) : std::vector<std::string>{"(failed)"};
    };
    EXPECT_EQ(next(), std::vector<std::string>{});

    ASSERT_OK(record_delivered(writer, {{"b", "printed at once"}}));
    ASSERT_OK(spool_message("f", "c", "queued later", wyxery_dir()));
    // Row 3 is reported while row 2 is still pending below it and row 4 above it. The cursor must
    // not count row 2 as seen.
    EXPECT_EQ(next(), std::vector<std::string>{"printed at once"});
    EXPECT_EQ(next(), std::vector<std::string>{});

    // The two pending rows, the older one below the rows already seen.
    ASSERT_OK(take("f", wyxery_dir(), k_select_ready));
    // Rows 2 and 4 become delivered in one take. A cursor that kept just the highest id seen, 3,
    // would return row 4 and lose row 2 for good.
    EXPECT_EQ(next(), (std::vector<std::string>{"waits", "queued later"}));
    EXPECT_EQ(next(), std::vector<std::string>{});

    ASSERT_OK(record_delivered(writer, {{"d", "last"}}));
    // After the late row 2 the cursor still picks up new deliveries, and the empty answer that
    // follows shows that nothing is repeated.
    EXPECT_EQ(next(), std::vector<std::string>{"last"});
    EXPECT_EQ(next(), std::vector<std::string>{});
}

TEST(SpoolTest, CountReadyOnAnEmptySpoolIsZero) {
    test::TestHome home;
    // Nothing was ever sent to this id. A count on it succeeds with 0, so callers need not check
    // first whether the spool exists.
    auto count = count_ready("nobody", wyxery_dir());
    ASSERT_OK(count);
    EXPECT_EQ(*count, 0);
}

TEST(ReplyToTest, FoldPutsTheSenderOnTheFirstLine) {
    EXPECT_EQ(fold_reply_to("a", "hi"), "__REPLY_TO__:a\nhi");
    EXPECT_EQ(fold_reply_to("", "hi"), "hi");
    // Without a sender the body comes back unchanged, even when it is empty. With one, the line
    // feed that ends the first line is always written, as the split relies on it.
    EXPECT_EQ(fold_reply_to("", ""), "");
    EXPECT_EQ(fold_reply_to("x", ""), "__REPLY_TO__:x\n");
}

TEST(ReplyToTest, SplitCases) {
    struct Case {
        // A std::string and not a `const char*`, so that a text with a zero byte inside keeps its
        // full length. In the last case the prefix has 13 characters and "a\0b\nc" has 5, hence
        // the explicit 18.
        std::string text;
        ReplySplit expected;
    };
    // The prefix counts only at the very start of the text and only if a line feed follows later;
    // otherwise the whole text is body. "__REPLY_TO__:abc" thus has no sender, while
    // "__REPLY_TO__:abc\n" has the sender "abc" and an empty body. Trailing line feeds are cut
    // from the body in either case, but a carriage return is kept: "a\r\nhi\r\n" after the prefix
    // gives "a\r" and "hi\r".
    const Case cases[] = {
        {"__REPLY_TO__:a\nhi\n\n", {"a", "hi"}},
        {"__REPLY_TO__:abc", {"", "__REPLY_TO__:abc"}},
        {"x\ny\n", {"", "x\ny"}},
        {"__REPLY_TO__:\nhi", {"", "hi"}},
        {"__REPLY_TO__:a\nline1\nline2", {"a", "line1\nline2"}},
        {"__REPLY_TO__:a\r\nhi\r\n", {"a\r", "hi\r"}},
        {"__REPLY_TO__:a\n", {"a", ""}},
        {"__REPLY_TO__:a\n\n\n", {"a", ""}},
        {"__REPLY_TO__:", {"", "__REPLY_TO__:"}},
        {"__REPLY_TO__\na\nb", {"", "__REPLY_TO__\na\nb"}},
        {" __REPLY_TO__:a\nb", {"", " __REPLY_TO__:a\nb"}},
        {"__REPLY_TO__:abc\n", {"abc", ""}},
        {"__REPLY_TO__:abc\n\n", {"abc", ""}},
        {"", {"", ""}},
        {"\n\n", {"", ""}},
        {std::string("__REPLY_TO__:a\0b\nc", 18), {std::string("a\0b", 3), "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_reply_to(c.text), c.expected);
    }
}

}  // namespace
}  // namespace vqs
