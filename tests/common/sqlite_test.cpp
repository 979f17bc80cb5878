// The SQLite wrapper against real database files: statements, strict column
// reading, transactions and the conversion of SQLite errors.
#include "common/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "harness/test_home.hpp"

namespace vqs::sqlite {
namespace {

using vqs::test::TempDir;

Database open_or_fail(const std::filesystem::path& path) {
    auto db = Database::open(path);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
    return db.ok() ? std::move(db).value() : Database();
}

// A database in write-ahead-log mode with one table, t (n INTEGER).
Database open_wal_with_table(const std::filesystem::path& path) {
    Database db = open_or_fail(path);
    EXPECT_OK(db.use_wal(k_busy_timeout));
    EXPECT_OK(db.exec("CREATE TABLE t (n INTEGER)"));
    return db;
}

// The single integer of a one-row, one-column query.
std::optional<std::int64_t> query_int(Database& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::nullopt;
    auto step = stmt->step();
    if (!step || *step != StepResult::row) return std::nullopt;
    return stmt->column_int64(0);
}

TEST(SqliteTest, OpenCreatesTheFileAndRoundTripsValues) {
    TempDir dir;
    const auto path = dir.path() / "a.db";
    {
        Database db = open_or_fail(path);
        ASSERT_OK(db.exec("CREATE TABLE t (n INTEGER, s TEXT)"));
        auto insert = db.prepare("INSERT INTO t (n, s) VALUES (?1, ?2)");
        ASSERT_OK(insert);
        ASSERT_OK(insert->bind(1, std::int64_t{-9007199254740993}));
        // Embedded NUL and non-ASCII bytes survive: the length is passed explicitly.
        ASSERT_OK(insert->bind(2, std::string_view("a\0b \xC3\xA9", 6)));
        auto step = insert->step();
        ASSERT_OK(step);
        EXPECT_EQ(*step, StepResult::done);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(path));

    Database db = open_or_fail(path);
    auto select = db.prepare("SELECT n, s FROM t");
    ASSERT_OK(select);
    auto step = select->step();
    ASSERT_OK(step);
    ASSERT_EQ(*step, StepResult::row);
    EXPECT_EQ(select->column_int64(0), std::int64_t{-9007199254740993});
    EXPECT_EQ(select->column_text(1), std::string("a\0b \xC3\xA9", 6));
    step = select->step();
    ASSERT_OK(step);
    EXPECT_EQ(*step, StepResult::done);
}

TEST(SqliteTest, ColumnReadersRefuseValuesOfAnotherType) {
    TempDir dir;
    Database db = open_or_fail(dir.path() / "a.db");
    struct Case {
        const char* expression;
        bool is_integer;
        bool is_text;
    };
    const Case cases[] = {
        {"42", true, false},    {"'42'", false, true}, {"'abc'", false, true},
        {"NULL", false, false}, {"1.5", false, false}, {"x'00'", false, false},
        {"''", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        auto stmt = db.prepare(std::string("SELECT ") + c.expression);
        ASSERT_OK(stmt);
        auto step = stmt->step();
        ASSERT_OK(step);
        ASSERT_EQ(*step, StepResult::row);
        EXPECT_EQ(stmt->column_int64(0).has_value(), c.is_integer);
        EXPECT_EQ(stmt->column_text(0).has_value(), c.is_text);
        // A column past the end is none, not a crash.
        EXPECT_FALSE(stmt->column_int64(5).has_value());
        EXPECT_FALSE(stmt->column_text(5).has_value());
    }
}

TEST(SqliteTest, StatementResetAllowsRebinding) {
    TempDir dir;
    Database db = open_or_fail(dir.path() / "a.db");
    auto stmt = db.prepare("SELECT ?1 * 2");
    ASSERT_OK(stmt);
    for (std::int64_t n : {1, 7, -3}) {
        ASSERT_OK(stmt->bind(1, n));
        auto step = stmt->step();
        ASSERT_OK(step);
        ASSERT_EQ(*step, StepResult::row);
        EXPECT_EQ(stmt->column_int64(0), n * 2);
        ASSERT_OK(stmt->reset());
    }
}

TEST(SqliteTest, TransactionsCommitAndRollBack) {
    TempDir dir;
    Database db = open_or_fail(dir.path() / "a.db");
    ASSERT_OK(db.exec("CREATE TABLE t (n INTEGER)"));

    ASSERT_OK(db.begin_immediate());
    ASSERT_OK(db.exec("INSERT INTO t VALUES (1)"));
    db.rollback();
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM t"), 0);

    ASSERT_OK(db.begin_immediate());
    ASSERT_OK(db.exec("INSERT INTO t VALUES (1)"));
    ASSERT_OK(db.commit());
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM t"), 1);

    // Without an open transaction: COMMIT fails, ROLLBACK is harmless.
    EXPECT_FALSE(db.commit().ok());
    db.rollback();
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM t"), 1);
}

TEST(SqliteTest, ErrorsAreClassified) {
    TempDir dir;
    Database db = open_or_fail(dir.path() / "a.db");

    auto syntax = db.prepare("SELEC 1");
    ASSERT_FALSE(syntax.ok());
    EXPECT_EQ(syntax.error().kind, ErrorKind::other);
    EXPECT_NE(syntax.error().message.find("syntax error"), std::string::npos)
        << syntax.error().message;

    auto missing = db.exec("SELECT * FROM no_such_table");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "no such table: no_such_table");

    ASSERT_OK(db.exec("CREATE TABLE t (n INTEGER NOT NULL)"));
    auto insert = db.prepare("INSERT INTO t VALUES (?1)");
    ASSERT_OK(insert);
    auto step = insert->step();  // ?1 unbound: NULL into a NOT NULL column
    ASSERT_FALSE(step.ok());
    EXPECT_EQ(step.error().kind, ErrorKind::other);
    EXPECT_NE(step.error().message.find("NOT NULL"), std::string::npos) << step.error().message;

    auto out_of_range = insert->bind(9, std::int64_t{1});
    EXPECT_FALSE(out_of_range.ok());

    auto empty = db.prepare("   ");
    EXPECT_FALSE(empty.ok());
}

TEST(SqliteTest, AFileThatIsNotADatabaseIsInvalidData) {
    TempDir dir;
    const auto path = dir.path() / "garbage.db";
    vqs::test::write_text(path, std::string(4096, 'x'));
    // Opening is lazy; the first statement reads the header and fails.
    auto db = Database::open(path);
    ASSERT_OK(db);
    auto result = db->exec("SELECT COUNT(*) FROM sqlite_master");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::invalid_data);
    EXPECT_EQ(result.error().message, "file is not a database");
}

TEST(SqliteTest, OpenFailsWhenTheDirectoryIsMissing) {
    TempDir dir;
    auto db = Database::open(dir.path() / "missing" / "a.db");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message, "unable to open database file");
}

TEST(SqliteTest, ALockHeldElsewhereIsBusy) {
    TempDir dir;
    const auto path = dir.path() / "a.db";
    Database holder = open_or_fail(path);
    Database other = open_or_fail(path);
    ASSERT_OK(holder.exec("CREATE TABLE t (n INTEGER)"));
    ASSERT_OK(holder.begin_immediate());
    // No busy timeout on `other`: the conflict is reported at once.
    auto result = other.begin_immediate();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::busy);
    EXPECT_EQ(result.error().message, "database is locked");
    holder.rollback();
    EXPECT_OK(other.begin_immediate());
    other.rollback();
}

TEST(SqliteTest, MovedFromObjectsFailCleanly) {
    TempDir dir;
    Database db = open_or_fail(dir.path() / "a.db");
    auto stmt = db.prepare("SELECT 1");
    ASSERT_OK(stmt);

    Statement moved_stmt = std::move(stmt).value();
    Statement empty_stmt;
    EXPECT_FALSE(empty_stmt.step().ok());
    EXPECT_FALSE(empty_stmt.column_int64(0).has_value());

    Database moved_db = std::move(db);
    EXPECT_FALSE(db.exec("SELECT 1").ok());  // NOLINT(bugprone-use-after-move): the point
    EXPECT_FALSE(db.prepare("SELECT 1").ok());
    db.rollback();

    // The statement outlives neither connection object's move.
    auto step = moved_stmt.step();
    ASSERT_OK(step);
    EXPECT_EQ(*step, StepResult::row);
    EXPECT_EQ(moved_stmt.column_int64(0), 1);
}

// The header a watch reads moves with every commit of any connection, the
// watched one's included, and with a log that starts over after a
// checkpoint; it stays put while nothing is committed.
TEST(SqliteTest, ACommitWatchSeesEveryCommit) {
    TempDir dir;
    const auto path = dir.path() / "a.db";
    Database watched = open_wal_with_table(path);
    auto watch = CommitWatch::attach(watched);
    ASSERT_TRUE(watch.has_value());
    ASSERT_EQ(query_int(watched, "SELECT count(*) FROM t"), 0);
    auto before = watch->header();
    ASSERT_TRUE(before.has_value());

    Database writer = open_or_fail(path);
    ASSERT_OK(writer.use_wal(k_busy_timeout));
    const auto look = [&] {
        auto now = watch->header();
        EXPECT_TRUE(now.has_value());
        const bool moved = now != before;
        before = now;
        return moved;
    };
    ASSERT_OK(writer.exec("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(look()) << "another connection's commit";
    ASSERT_EQ(query_int(watched, "SELECT count(*) FROM t"), 1);
    EXPECT_FALSE(look()) << "a read commits nothing";
    ASSERT_OK(watched.exec("INSERT INTO t VALUES (2)"));
    EXPECT_TRUE(look()) << "the watched connection's own commit";
    ASSERT_OK(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    ASSERT_OK(writer.exec("INSERT INTO t VALUES (3)"));
    EXPECT_TRUE(look()) << "a commit that starts the log over";
    ASSERT_OK(writer.exec("DELETE FROM t WHERE n = 3"));
    EXPECT_TRUE(look()) << "a commit that only deletes";
}

// A kept connection asks before each use whether its file is still the one
// at its path. An untouched file has not moved (on every platform: a file
// layer that cannot tell must not make the caller reopen it each time); a
// deleted one has, where the system lets a file held open be deleted.
TEST(SqliteTest, HasMovedTellsADeletedFileFromAnUntouchedOne) {
    TempDir dir;
    const auto path = dir.path() / "a.db";
    Database db = open_wal_with_table(path);
    EXPECT_FALSE(db.has_moved());
    ASSERT_EQ(query_int(db, "SELECT count(*) FROM t"), 0);
    EXPECT_FALSE(db.has_moved()) << "after a read";
    EXPECT_TRUE(Database().has_moved()) << "no connection at all";

    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) GTEST_SKIP() << "a file held open cannot be deleted here (Windows)";
    EXPECT_TRUE(db.has_moved());
}

// Without write-ahead logging there is no header to read: no watch, and no
// shared-memory file made for one.
TEST(SqliteTest, ACommitWatchNeedsWriteAheadLogging) {
    TempDir dir;
    const auto path = dir.path() / "a.db";
    Database db = open_or_fail(path);
    ASSERT_OK(db.exec("CREATE TABLE t (n INTEGER)"));
    EXPECT_FALSE(CommitWatch::attach(db).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.db-shm"));
}

TEST(SqliteTest, AKeptStatementIsPreparedOnceAndHoldsNoReadOnceItsUseEnds) {
    TempDir dir;
    const auto path = dir.path() / "kept.db";
    Database db = open_wal_with_table(path);
    ASSERT_OK(db.exec("INSERT INTO t (n) VALUES (1), (2)"));
    Statement* first = nullptr;
    {
        auto select = db.prepare_cached("SELECT n FROM t WHERE n >= ?1 ORDER BY n");
        ASSERT_OK(select);
        ASSERT_OK((*select)->bind(1, std::int64_t{1}));
        auto step = (*select)->step();
        ASSERT_OK(step);
        EXPECT_EQ(*step, StepResult::row);
        first = &**select;
        // Left after its first row, mid-way: the handle's end resets it.
    }
    // Another connection truncates the log only when no reader holds a
    // snapshot of it: the kept statement does not.
    Database other = open_or_fail(path);
    ASSERT_OK(other.exec("INSERT INTO t (n) VALUES (3)"));
    auto checkpoint = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_OK(checkpoint);
    ASSERT_OK(checkpoint->step());
    EXPECT_EQ(checkpoint->column_int64(0), 0) << "a reader kept the log busy";

    // The same statement again, its parameter cleared (NULL matches nothing).
    auto again = db.prepare_cached("SELECT n FROM t WHERE n >= ?1 ORDER BY n");
    ASSERT_OK(again);
    EXPECT_EQ(&**again, first);
    auto step = (*again)->step();
    ASSERT_OK(step);
    EXPECT_EQ(*step, StepResult::done);
}

TEST(SqliteTest, AConnectionWaitsForAnotherConnectionsLockUpToItsBound) {
    TempDir dir;
    const auto path = dir.path() / "locked.db";
    Database holder = open_wal_with_table(path);
    Database waiter = open_or_fail(path);
    ASSERT_OK(waiter.use_wal(std::chrono::milliseconds(200)));
    EXPECT_EQ(waiter.busy_wait(), std::chrono::milliseconds(200));

    // Held for good: the wait ends at its bound, with "busy".
    ASSERT_OK(holder.begin_immediate());
    const Status refused = waiter.begin_immediate();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::busy);
    // Released while another thread waits (or before it asks): it gets it.
    ASSERT_OK(waiter.use_wal(k_busy_timeout));
    auto waited = std::async(std::launch::async, [&] { return waiter.begin_immediate(); });
    ASSERT_OK(holder.exec("INSERT INTO t VALUES (1)"));
    ASSERT_OK(holder.commit());
    const Status got = waited.get();
    ASSERT_OK(got);
    ASSERT_OK(waiter.exec("INSERT INTO t VALUES (2)"));
    ASSERT_OK(waiter.commit());
    EXPECT_EQ(query_int(holder, "SELECT count(*) FROM t"), 2);
}

}  // namespace
}  // namespace vqs::sqlite
