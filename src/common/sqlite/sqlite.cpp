// SQLite connections and statements. Every SQLite failure is turned into an
// Error by sqlite_error(), so the kind mapping lives in one place.
#include "common/sqlite/sqlite.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "platform/fs.hpp"
#include "support/backoff.hpp"
#include "support/text.hpp"

namespace vqs::sqlite {

namespace {

// Converts a SQLite result code into an Error. The message is the
// connection's own error text ("file is not a database", "database is
// locked", ...) when there is a connection to ask, else the generic text of
// the code. Extended codes (SQLITE_BUSY_SNAPSHOT, SQLITE_CORRUPT_VTAB, ...)
// are classified by their primary code.
Error sqlite_error(int code, sqlite3* db) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    std::string message = text != nullptr ? text : "unknown SQLite error";
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Error(ErrorKind::busy, std::move(message));
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return Error(ErrorKind::invalid_data, std::move(message));
        default:
            return Error(ErrorKind::other, std::move(message));
    }
}

}  // namespace

// ---- Database ----

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      busy_(std::move(other.busy_)),
      cached_(std::move(other.cached_)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        cached_.clear();
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        busy_ = std::move(other.busy_);
        cached_ = std::move(other.cached_);
    }
    return *this;
}

Database::~Database() {
    // close_v2 defers the real close until every statement of the connection
    // has been finalized, so destruction order between a Database and its
    // Statements does not matter; the kept ones go first all the same.
    cached_.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

namespace {

Result<sqlite3*> open_with(const std::filesystem::path& path, int flags) {
    // sqlite3_open_v2 takes UTF-8 on every platform (on Windows it converts to
    // UTF-16 itself), so the path goes in as UTF-8 rather than the ANSI form.
    const std::string name = platform::long_path_text(path);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A handle is usually allocated even on failure; it carries the error
        // text and must be closed.
        Error error = sqlite_error(rc, db);
        if (db != nullptr) sqlite3_close_v2(db);
        return error;
    }
    return db;
}

}  // namespace

Result<Database> Database::open_existing(const std::filesystem::path& path,
                                         std::chrono::milliseconds busy_timeout) {
    auto db = open_with(
        path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!db) return db.error();
    Database opened(*db);
    if (Status set = opened.set_busy_wait(busy_timeout); !set) return set.error();
    return opened;
}

Result<Database> Database::open(const std::filesystem::path& path) {
    auto db = open_with(
        path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!db) return db.error();
    return Database(*db);
}

bool Database::has_moved() const {
    if (db_ == nullptr) return true;
    int moved = 0;
    // No schema name: the main database, without a name lookup (this runs
    // on every idle iteration).
    const int rc = sqlite3_file_control(db_, nullptr, SQLITE_FCNTL_HAS_MOVED, &moved);
    // Windows' file layer does not answer; there a file SQLite holds open
    // cannot be deleted or renamed over, so it has not moved.
    if (rc == SQLITE_NOTFOUND) return false;
    if (rc != SQLITE_OK) return true;
    return moved != 0;
}

// ---- CommitWatch ----

namespace {

// The WAL-index layout (SQLite's "WAL-Index Format"): shared memory in
// regions of 32 KiB; region 0 begins with two copies of the header, each
// starting with its format version (a 32-bit integer in native byte order)
// and holding its "initialised" flag at byte 12.
constexpr int k_wal_index_region_size = 32768;
constexpr std::uint32_t k_wal_index_version = 3007000;
constexpr std::size_t k_header_init_flag = 12;

}  // namespace

std::optional<CommitWatch> CommitWatch::attach(Database& db) {
    auto mode = db.prepare("PRAGMA journal_mode");
    if (!mode) return std::nullopt;
    auto step = mode->step();
    const auto name = step && *step == StepResult::row ? mode->column_text(0) : std::nullopt;
    if (!name || !equals_ignoring_ascii_case(*name, "wal")) return std::nullopt;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr) {
        return std::nullopt;
    }
    return CommitWatch(file);
}

std::optional<CommitWatch::Header> CommitWatch::header() const {
    // Region 0 without extending it: the pointer SQLite's own reads use.
    // Once mapped it stays mapped, at the same address, until the
    // connection closes (the watch must not outlive it), so it is asked
    // for only until it is there.
    volatile void* region = region_;
    if (region == nullptr) {
        if (file_->pMethods->xShmMap(file_, 0, k_wal_index_region_size, 0, &region) != SQLITE_OK ||
            region == nullptr) {
            return std::nullopt;
        }
        region_ = region;
    }
    // Other processes write the region while it is read: word by word with
    // acquire loads (the region is page-aligned). A copy torn by a commit in
    // progress differs from every earlier copy, which is all a look needs.
    auto* words = static_cast<volatile std::uint64_t*>(region);
    std::array<std::uint64_t, sizeof(Header) / sizeof(std::uint64_t)> copy{};
    for (std::size_t i = 0; i < copy.size(); ++i) {
        copy[i] = __atomic_load_n(&words[i], __ATOMIC_ACQUIRE);
    }
    Header out{};
    std::memcpy(out.data(), copy.data(), out.size());
    std::uint32_t version = 0;
    std::memcpy(&version, out.data(), sizeof version);
    if (version != k_wal_index_version || out[k_header_init_flag] != 1) return std::nullopt;
    return out;
}

Status Database::exec(std::string_view sql) {
    if (db_ == nullptr) return Error(ErrorKind::invalid_input, "database is not open");
    // sqlite3_exec needs a NUL-terminated text.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(rc, db_);
    return {};
}

// How a connection waits for another connection's lock: SQLite calls this
// with the number of times it called it for the same lock before (0: the
// wait begins), and tries again when it returns non-zero. The pauses start
// short, as a writer of this system holds its lock for well under a
// millisecond, and grow, so a long hold costs little; SQLite's own handler
// sleeps a whole millisecond at first. The bound is kept on the steady
// clock, not by adding up pauses: a system whose sleeps come in coarse
// ticks (Windows) would otherwise wait several times longer.
int Database::wait_for_lock(void* arg, int count) {
    constexpr std::chrono::microseconds k_first_pause{50};
    constexpr std::chrono::microseconds k_longest_pause{20000};
    auto& wait = *static_cast<BusyWait*>(arg);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) wait.since = now;
    const auto waited = now - wait.since;
    if (waited >= wait.bound) return 0;
    const auto pause =
        std::min(k_first_pause * (std::int64_t{1} << std::min(count, 9)), k_longest_pause);
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, wait.bound - waited));
    return 1;
}

Status Database::set_busy_wait(std::chrono::milliseconds bound) {
    if (db_ == nullptr) return Error(ErrorKind::invalid_input, "database is not open");
    if (bound <= std::chrono::milliseconds::zero()) {
        busy_.reset();
        const int rc = sqlite3_busy_handler(db_, nullptr, nullptr);
        return rc == SQLITE_OK ? Status{} : Status(sqlite_error(rc, db_));
    }
    if (!busy_) busy_ = std::make_unique<BusyWait>();
    busy_->bound = bound;
    const int rc = sqlite3_busy_handler(db_, wait_for_lock, busy_.get());
    if (rc != SQLITE_OK) return sqlite_error(rc, db_);
    return {};
}

std::chrono::milliseconds Database::busy_wait() const {
    return busy_ ? busy_->bound : std::chrono::milliseconds::zero();
}

Status Database::use_wal(std::chrono::milliseconds busy_timeout) {
    if (Status set = set_busy_wait(busy_timeout); !set) return set;
    Backoff backoff(std::chrono::steady_clock::now() + busy_timeout);
    for (;;) {
        Status wal = exec("PRAGMA journal_mode = WAL");
        if (wal || wal.error().kind != ErrorKind::busy || !backoff.pause()) return wal;
    }
}

Result<Statement> Database::prepare(std::string_view sql) {
    if (db_ == nullptr) return Error(ErrorKind::invalid_input, "database is not open");
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt != nullptr) sqlite3_finalize(stmt);
        return sqlite_error(rc, db_);
    }
    // An empty text (or one holding only comments) compiles to no statement.
    if (stmt == nullptr) return Error(ErrorKind::invalid_input, "no SQL statement to prepare");
    return Statement(stmt, db_);
}

Result<StatementInUse> Database::prepare_cached(std::string_view sql) {
    for (auto& [text, stmt] : cached_) {
        if (text != sql) continue;
        (void)sqlite3_reset(stmt->stmt_);
        sqlite3_clear_bindings(stmt->stmt_);
        return StatementInUse(stmt.get());
    }
    auto prepared = prepare(sql);
    if (!prepared) return prepared.error();
    cached_.emplace_back(std::string(sql), std::make_unique<Statement>(std::move(*prepared)));
    return StatementInUse(cached_.back().second.get());
}

StatementInUse::~StatementInUse() {
    if (statement_ != nullptr) (void)statement_->reset();
}

Status Database::begin_immediate() {
    return exec("BEGIN IMMEDIATE");
}

Status Database::commit() {
    return exec("COMMIT");
}

void Database::rollback() noexcept {
    // Fails harmlessly when SQLite has already rolled the transaction back
    // by itself (some errors do that) or when none is open.
    if (db_ != nullptr) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::bind(int index, std::int64_t value) {
    if (stmt_ == nullptr) return Error(ErrorKind::invalid_input, "statement is not prepared");
    const int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
    if (rc != SQLITE_OK) return sqlite_error(rc, db_);
    return {};
}

Status Statement::bind(int index, std::string_view text) {
    if (stmt_ == nullptr) return Error(ErrorKind::invalid_input, "statement is not prepared");
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's view may die
    // before the statement is stepped.
    const int rc =
        sqlite3_bind_text64(stmt_, index, text.data(), static_cast<sqlite3_uint64>(text.size()),
                            SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return sqlite_error(rc, db_);
    return {};
}

Result<StepResult> Statement::step() {
    if (stmt_ == nullptr) return Error(ErrorKind::invalid_input, "statement is not prepared");
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return StepResult::row;
    if (rc == SQLITE_DONE) return StepResult::done;
    return sqlite_error(rc, db_);
}

Status Statement::reset() {
    if (stmt_ == nullptr) return Error(ErrorKind::invalid_input, "statement is not prepared");
    const int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return sqlite_error(rc, db_);
    return {};
}

std::optional<std::int64_t> Statement::column_int64(int index) const {
    if (stmt_ == nullptr) return std::nullopt;
    // No type coercion: SQLite would read a text as 0 and a NULL as 0, which
    // would turn a damaged row into a plausible one.
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::nullopt;
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

std::optional<std::string> Statement::column_text(int index) const {
    if (stmt_ == nullptr) return std::nullopt;
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::nullopt;
    // Text first, then its byte count: the count refers to the form just read.
    const auto* bytes = sqlite3_column_text(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    if (bytes == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

}  // namespace vqs::sqlite
