// A small RAII wrapper over SQLite's C API: connections and prepared
// statements with positional parameters. SQLite result codes are converted
// to Error in one place (sqlite.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vqs/result.hpp>

struct sqlite3;
struct sqlite3_file;
struct sqlite3_stmt;

namespace vqs::sqlite {

// How long a statement waits inside SQLite for another connection's lock,
// for every store of the system.
inline constexpr std::chrono::milliseconds k_busy_timeout{5000};

class Statement;
class StatementInUse;

class Database {
public:
    Database() = default;
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    ~Database();

    // Opens or creates `path` read-write with URI names allowed and without
    // the per-connection mutex (SQLITE_OPEN_NOMUTEX): one thread per connection.
    static Result<Database> open(const std::filesystem::path& path);

    // Opens `path` only when a file is there, without following a link at it,
    // with `busy_timeout` set and the journal mode left as its writers set
    // it: for readers, which have nothing to create.
    static Result<Database> open_existing(const std::filesystem::path& path,
                                          std::chrono::milliseconds busy_timeout);

    // Sets the busy timeout, then switches the database to write-ahead
    // logging. SQLite skips the busy handler while it converts a database to
    // WAL, so connections that create the same file at the same moment can
    // get "database is locked" there at once; that is retried until
    // `busy_timeout` has passed.
    Status use_wal(std::chrono::milliseconds busy_timeout);

    // How long a statement of this connection waits for another
    // connection's lock, as open_existing or use_wal set it (zero: not at
    // all), measured on the steady clock. The wait starts with pauses of
    // 50 us that double up to 20 ms: a writer of this system holds its lock
    // for well under a millisecond.
    std::chrono::milliseconds busy_wait() const;

    // Runs one or more statements without results (rows, if any, are ignored).
    Status exec(std::string_view sql);

    Result<Statement> prepare(std::string_view sql);

    // `sql` prepared once on this connection and kept until it closes, for a
    // statement a kept connection runs again and again (the parse is most
    // of a small statement's cost). It comes reset with its parameters
    // cleared, and is reset again when the returned handle goes, so that no
    // read transaction outlives its use. One use of a text at a time: asking
    // for the same text again while a handle to it lives starts that use over.
    Result<StatementInUse> prepare_cached(std::string_view sql);

    // BEGIN IMMEDIATE / COMMIT / ROLLBACK.
    Status begin_immediate();
    Status commit();
    void rollback() noexcept;

    // True when the database file was renamed, moved or deleted since this
    // connection opened it (SQLITE_FCNTL_HAS_MOVED), or when that cannot be
    // told. A connection kept open asks before each use: it would otherwise
    // go on reading and writing a file nobody else sees.
    bool has_moved() const;

    sqlite3* handle() const { return db_; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    Status set_busy_wait(std::chrono::milliseconds bound);
    static int wait_for_lock(void* arg, int count);
    sqlite3* db_ = nullptr;
    // What the lock wait of this connection allows and has used; on the
    // heap, where a move of the Database leaves it for SQLite to find.
    struct BusyWait {
        std::chrono::milliseconds bound{0};
        std::chrono::steady_clock::time_point since;  // of the wait going on
    };
    std::unique_ptr<BusyWait> busy_;
    // Finalized before the connection closes (see the destructor).
    std::vector<std::pair<std::string, std::unique_ptr<Statement>>> cached_;
};

// Tells, without a system call or a lock, whether any connection of any
// process may have committed to a database in write-ahead-log mode since an
// earlier look. It reads the WAL-index header: the first 96 bytes of the
// shared memory SQLite maps beside the database (two copies of a 48-byte
// header; the format is SQLite's documented WAL-index format). Every commit
// rewrites that header (its last frame, frame count and checksums, and its
// salts when the log starts over), so an unchanged header means nothing was
// committed in between. A changed one says only that something may have
// been: the caller then asks SQLite itself.
class CommitWatch {
public:
    using Header = std::array<unsigned char, 96>;

    // A watch over `db`'s main database; none when it is not in WAL mode.
    // The watch reaches into the connection: it must not outlive it.
    static std::optional<CommitWatch> attach(Database& db);

    // The header as it is now; none when the connection has no shared
    // memory mapped yet (it maps it at its first read) or the header is not
    // one of the version this code knows.
    std::optional<Header> header() const;

private:
    explicit CommitWatch(sqlite3_file* file) : file_(file) {}
    sqlite3_file* file_ = nullptr;
    mutable volatile void* region_ = nullptr;
};

enum class StepResult { row, done };

class Statement {
public:
    Statement() = default;
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    // Parameters are 1-based (?1, ?2, ...).
    Status bind(int index, std::int64_t value);
    Status bind(int index, std::string_view text);

    Result<StepResult> step();
    Status reset();

    // Column readers with the store's strict rules: a value of the wrong type
    // (a NULL, or a text where an integer is expected) gives none.
    std::optional<std::int64_t> column_int64(int index) const;
    std::optional<std::string> column_text(int index) const;

private:
    friend class Database;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// A kept statement of Database::prepare_cached while it is in use.
class StatementInUse {
public:
    explicit StatementInUse(Statement* statement) : statement_(statement) {}
    StatementInUse(StatementInUse&& other) noexcept
        : statement_(std::exchange(other.statement_, nullptr)) {}
    StatementInUse& operator=(StatementInUse&&) = delete;
    StatementInUse(const StatementInUse&) = delete;
    StatementInUse& operator=(const StatementInUse&) = delete;
    ~StatementInUse();

    Statement& operator*() const { return *statement_; }
    Statement* operator->() const { return statement_; }

private:
    Statement* statement_;
};

}  // namespace vqs::sqlite
