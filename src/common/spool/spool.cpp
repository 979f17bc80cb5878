// The per-agent message spool. The operations named by id and base open
// their own connection on the calling thread, configure it and close it
// again before returning; the others use the caller's connection. No SQLite
// handle crosses threads.
#include "common/spool/spool.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "common/now.hpp"
#include "common/wyxery/home.hpp"
#include "platform/fs.hpp"
#include "support/exists.hpp"
#include "support/text.hpp"

namespace vqs {

namespace {

using sqlite::Database;
using sqlite::Statement;
using sqlite::StepResult;

// The table text is kept exactly as earlier releases wrote it: SQLite keeps
// its whitespace in sqlite_master, so schema comparisons see it unchanged.
constexpr std::string_view k_create_table = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        ))";

// Tables of the earlier layout lack these two columns. On a current table
// both statements fail ("duplicate column name"), which is expected.
constexpr std::string_view k_migrations[] = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

// Indexes for the statements that look for pending and for expiring rows, so
// that their cost does not grow with the delivered rows a spool keeps for
// ever. Partial: each holds only the rows its statements can return, so it
// stays as small as the queue. IF NOT EXISTS: a spool made before gains them
// when it is next opened; the table is untouched and any SQLite tool still
// reads the file.
constexpr std::string_view k_indexes[] = {
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at) WHERE ttl_seconds > 0",
};

constexpr std::string_view k_purge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view k_insert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view k_select_undelivered_with_time =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
// The newest ?2 delivered rows (all of them for a negative ?2), put back
// into oldest-first order.
constexpr std::string_view k_select_delivered =
    "SELECT id, from_id, body, created_at FROM (SELECT id, from_id, body, created_at "
    "FROM messages WHERE delivered = 1 AND created_at >= ?1 ORDER BY id DESC LIMIT ?2) "
    "ORDER BY id ASC";
// The newest row, the rows still pending up to it, and one row by id: what a
// follower of the history reads besides the delivered rows.
constexpr std::string_view k_select_max_id = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr std::string_view k_select_pending_ids =
    "SELECT id FROM messages WHERE delivered = 0 AND id <= ?1 ORDER BY id ASC";
constexpr std::string_view k_select_after =
    "SELECT id, from_id, body, created_at, delivered FROM messages WHERE id > ?1 ORDER BY id ASC";
constexpr std::string_view k_select_one =
    "SELECT id, from_id, body, created_at, delivered FROM messages WHERE id = ?1";
constexpr std::string_view k_insert_delivered =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
    "VALUES (?1, ?2, ?3, 0, 1, 0)";
constexpr std::string_view k_mark_delivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view k_count_ready =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// One pending row as listed by the SELECTs. `created_at` is only read by the
// four-column SELECT.
struct PendingRow {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
};

// Prepares `select` and collects its rows in order. Rows whose columns do
// not have the expected types, or whose texts are not valid UTF-8, are
// skipped (and stay pending). A stepping error ends the listing
// quietly with the rows read so far: a partially readable spool still
// delivers what it can.
Result<std::vector<PendingRow>> collect_rows(Database& db, std::string_view select,
                                             bool with_created_at) {
    auto stmt = db.prepare(select);
    if (!stmt) return stmt.error();
    std::vector<PendingRow> rows;
    for (;;) {
        auto step = stmt->step();
        if (!step || *step == StepResult::done) break;
        auto id = stmt->column_int64(0);
        auto from_id = stmt->column_text(1);
        auto body = stmt->column_text(2);
        std::optional<std::int64_t> created_at = std::int64_t{0};
        if (with_created_at) created_at = stmt->column_int64(3);
        if (!id || !from_id || !body || !created_at) continue;
        // Text that is not UTF-8 is as unreadable as a value of the wrong
        // type: a listener would drop such a frame, the spool skips the row.
        if (!is_valid_utf8(*from_id) || !is_valid_utf8(*body)) continue;
        rows.push_back({*id, std::move(*from_id), std::move(*body), *created_at});
    }
    return rows;
}

// Marks the first `count` rows delivered, in order, stopping at the first
// failure.
Status mark_delivered(Database& db, const std::vector<PendingRow>& rows, std::size_t count) {
    if (count == 0) return {};
    auto update = db.prepare(k_mark_delivered);
    if (!update) return update.error();
    for (std::size_t i = 0; i < count && i < rows.size(); ++i) {
        if (auto bound = update->bind(1, rows[i].id); !bound) return bound;
        auto step = update->step();
        if (!step) return step.error();
        if (auto reset = update->reset(); !reset) return reset;
    }
    return {};
}

// Marks `count` rows and commits; rolls back when either fails.
Status mark_and_commit(Database& db, const std::vector<PendingRow>& rows, std::size_t count) {
    if (auto marked = mark_delivered(db, rows, count); !marked) {
        db.rollback();
        return marked;
    }
    if (auto committed = db.commit(); !committed) {
        db.rollback();
        return committed;
    }
    return {};
}

// Hands the rows to `deliver` and turns what it reports into the count of
// rows that reached the agent.
using DeliverPending = std::function<void(const std::vector<PendingRow>&, std::size_t&)>;

// The shared body of the taking operations. The SELECT and its UPDATEs run
// in one IMMEDIATE transaction: the rows marked delivered are exactly the
// rows `deliver` counted as delivered, and a failure part-way leaves the
// rest pending instead of losing them. IMMEDIATE takes the write lock up
// front, so two takers never list the same rows. The purge runs before, in
// autocommit, like in every other reading operation.
// The ids of the first `count` rows, the queued row (the last one listed:
// the newest, inserted under the write lock) left out.
void note_unmarked(std::vector<std::int64_t>* unmarked, const std::vector<PendingRow>& rows,
                   std::size_t count, bool queued) {
    if (unmarked == nullptr) return;
    unmarked->clear();
    const std::size_t last = queued && !rows.empty() ? rows.size() - 1 : rows.size();
    for (std::size_t i = 0; i < count && i < last; ++i) unmarked->push_back(rows[i].id);
}

Result<std::size_t> take_rows(Database& db, std::string_view select, bool with_created_at,
                              const DeliverPending& deliver, const QueuedRow* first = nullptr,
                              bool* stored = nullptr,
                              std::vector<std::int64_t>* unmarked = nullptr) {
    if (unmarked != nullptr) unmarked->clear();
    if (auto purged = purge_expired(db); !purged) return purged.error();

    if (auto begun = db.begin_immediate(); !begun) return begun.error();
    if (first != nullptr) {
        if (auto inserted = insert_message(db, first->from_id, first->body); !inserted) {
            db.rollback();
            return inserted.error();
        }
    }
    auto rows = collect_rows(db, select, with_created_at);
    if (!rows) {
        db.rollback();
        return rows.error();
    }
    std::size_t delivered = 0;
    if (!rows->empty()) {
        try {
            deliver(*rows, delivered);
            delivered = rows->size();
        } catch (...) {
            // What reached the agent stays delivered; the rest is kept.
            const std::size_t counted = std::min(delivered, rows->size());
            const Status kept = mark_and_commit(db, *rows, counted);
            if (stored != nullptr) *stored = static_cast<bool>(kept);
            if (!kept) note_unmarked(unmarked, *rows, counted, first != nullptr);
            throw;
        }
    }
    if (auto done = mark_and_commit(db, *rows, delivered); !done) {
        note_unmarked(unmarked, *rows, delivered, first != nullptr);
        return done.error();
    }
    if (stored != nullptr) *stored = true;
    return delivered;
}

Result<std::size_t> take_rows(std::string_view id, const std::filesystem::path& base,
                              std::string_view select, bool with_created_at,
                              const DeliverPending& deliver) {
    auto db = open_spool(id, base);
    if (!db) return db.error();
    return take_rows(*db, select, with_created_at, deliver);
}

// Adapts a caller's delivery of `Row`s to the pending rows.
template <typename Row, typename Convert>
DeliverPending deliver_as(const DeliverRows<Row>& deliver, Convert convert) {
    return [&deliver, convert](const std::vector<PendingRow>& rows, std::size_t& delivered) {
        std::vector<Row> converted;
        converted.reserve(rows.size());
        for (const PendingRow& row : rows) converted.push_back(convert(row));
        deliver(converted, delivered);
    };
}

std::string folded(const PendingRow& row) {
    return fold_reply_to(row.from_id, row.body);
}

DrainedMessage drained(const PendingRow& row) {
    return {row.from_id, row.body, row.created_at};
}

// A delivery that keeps the rows, for the forms that return them.
template <typename Row>
DeliverRows<Row> collect_into(std::vector<Row>& out) {
    return [&out](const std::vector<Row>& rows, std::size_t&) { out = rows; };
}

}  // namespace

Result<sqlite::Database> open_spool(std::string_view id, const std::filesystem::path& base) {
    const std::filesystem::path perch = perch_dir_in(base, id);
    if (!exists_quietly(perch)) {
        if (auto created = create_home_directories(perch); !created) return created.error();
    }
    // When something other than a directory has the perch's name, nothing is
    // created and the open below fails on its own.

    const std::filesystem::path file = spool_db_path_in(base, id);
    if (auto prepared = prepare_store_file(file); !prepared) return prepared.error();
    auto db = Database::open(file);
    if (!db) return db.error();
    // The busy timeout is set before WAL (use_wal): switching to or
    // confirming WAL takes a lock, and a connection without a busy handler
    // would fail at once while another one writes or checkpoints. A failure
    // here is the first sign of a file that is not a database.
    if (auto wal = db->use_wal(sqlite::k_busy_timeout); !wal) return wal.error();
    if (auto created = db->exec(k_create_table); !created) return created.error();
    for (std::string_view migration : k_migrations) (void)db->exec(migration);
    // After the migrations, which add the column the pending index names. An
    // index is only a shortcut: a spool that cannot take one (a read-only
    // file, say) is still served, by scanning.
    for (std::string_view index : k_indexes) (void)db->exec(index);
    return db;
}

Result<sqlite::Statement> prepare_data_version(sqlite::Database& db) {
    return db.prepare("PRAGMA data_version");
}

Result<std::int64_t> data_version(sqlite::Statement& query) {
    auto step = query.step();
    // Reset whatever happened: a statement left on its row would hold a read
    // transaction open until the next call.
    const auto version = step && *step == StepResult::row ? query.column_int64(0) : std::nullopt;
    (void)query.reset();
    if (!step) return step.error();
    if (!version) return Error(ErrorKind::invalid_data, "no data_version");
    return *version;
}

Result<std::int64_t> data_version(sqlite::Database& db) {
    auto query = prepare_data_version(db);
    if (!query) return query.error();
    return data_version(*query);
}

Status purge_expired(sqlite::Database& db) {
    const std::int64_t now = now_secs();
    auto stmt = db.prepare(k_purge);
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind(1, now); !bound) return bound;
    auto step = stmt->step();
    if (!step) return step.error();
    return {};
}

Status insert_message(sqlite::Database& db, std::string_view from_id, std::string_view body) {
    const std::int64_t now = now_secs();
    // Kept on the connection: a kept one (the listener's, the receiving
    // bridge's) inserts message after message.
    auto stmt = db.prepare_cached(k_insert);
    if (!stmt) return stmt.error();
    if (auto bound = (*stmt)->bind(1, from_id); !bound) return bound;
    if (auto bound = (*stmt)->bind(2, body); !bound) return bound;
    if (auto bound = (*stmt)->bind(3, now); !bound) return bound;
    if (auto bound = (*stmt)->bind(4, std::int64_t{0}); !bound) return bound;
    auto step = (*stmt)->step();
    if (!step) return step.error();
    return {};
}

Status spool_message(std::string_view to_id, std::string_view from_id, std::string_view body,
                     const std::filesystem::path& base) {
    auto db = open_spool(to_id, base);
    if (!db) return db.error();
    if (auto inserted = insert_message(*db, from_id, body); !inserted) return inserted;
    // The marker lives in the recipient's perch below the resolved home,
    // whatever `base` is; its failures are swallowed by set_has_messages.
    set_has_messages(to_id);
    return {};
}

Result<std::vector<std::string>> take(std::string_view id, const std::filesystem::path& base,
                                      std::string_view select) {
    std::vector<std::string> texts;
    auto taken = take(id, base, select, collect_into(texts));
    if (!taken) return taken.error();
    return texts;
}

Result<std::vector<DrainedMessage>> drain_undelivered(std::string_view id,
                                                      const std::filesystem::path& base) {
    std::vector<DrainedMessage> rows;
    auto taken = drain_undelivered(id, base, collect_into(rows));
    if (!taken) return taken.error();
    return rows;
}

Result<std::size_t> take(std::string_view id, const std::filesystem::path& base,
                         std::string_view select, const DeliverRows<std::string>& deliver) {
    return take_rows(id, base, select, false, deliver_as(deliver, folded));
}

Result<std::size_t> take(sqlite::Database& db, std::string_view select,
                         const DeliverRows<std::string>& deliver) {
    return take_rows(db, select, false, deliver_as(deliver, folded));
}

Result<std::size_t> take_after_queueing(sqlite::Database& db, std::string_view select,
                                        const QueuedRow& row,
                                        const DeliverRows<std::string>& deliver, bool& stored) {
    stored = false;
    return take_rows(db, select, false, deliver_as(deliver, folded), &row, &stored);
}

Result<std::size_t> take_after_queueing(sqlite::Database& db, std::string_view select,
                                        const QueuedRow& row,
                                        const DeliverRows<std::string>& deliver, bool& stored,
                                        std::vector<std::int64_t>& unmarked) {
    stored = false;
    return take_rows(db, select, false, deliver_as(deliver, folded), &row, &stored, &unmarked);
}

Result<std::size_t> take(sqlite::Database& db, std::string_view select,
                         const DeliverRows<std::string>& deliver,
                         std::vector<std::int64_t>& unmarked) {
    return take_rows(db, select, false, deliver_as(deliver, folded), nullptr, nullptr, &unmarked);
}

Status mark_delivered(sqlite::Database& db, const std::vector<std::int64_t>& ids) {
    if (auto begun = db.begin_immediate(); !begun) return begun;
    std::vector<PendingRow> rows;
    rows.reserve(ids.size());
    for (const std::int64_t id : ids) rows.push_back({id, {}, {}, 0});
    return mark_and_commit(db, rows, rows.size());
}

Result<std::size_t> drain_undelivered(std::string_view id, const std::filesystem::path& base,
                                      const DeliverRows<DrainedMessage>& deliver) {
    return take_rows(id, base, k_select_undelivered_with_time, true, deliver_as(deliver, drained));
}

Result<std::size_t> drain_undelivered(sqlite::Database& db,
                                      const DeliverRows<DrainedMessage>& deliver) {
    return take_rows(db, k_select_undelivered_with_time, true, deliver_as(deliver, drained));
}

Result<std::int64_t> count_ready(std::string_view id, const std::filesystem::path& base) {
    auto db = open_spool(id, base);
    if (!db) return db.error();
    return count_ready(*db);
}

Result<std::int64_t> count_ready(sqlite::Database& db) {
    const std::int64_t now = now_secs();
    auto stmt = db.prepare(k_count_ready);
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind(1, now); !bound) return bound.error();
    auto step = stmt->step();
    if (!step) return step.error();
    if (*step != StepResult::row) return Error(ErrorKind::invalid_data, "COUNT returned no row");
    auto count = stmt->column_int64(0);
    if (!count) return Error(ErrorKind::invalid_data, "COUNT returned a non-integer value");
    return *count;
}

Result<std::vector<SpoolMessage>> peek_undelivered(std::string_view id,
                                                   const std::filesystem::path& base) {
    auto db = open_spool(id, base);
    if (!db) return db.error();
    if (auto purged = purge_expired(*db); !purged) return purged.error();
    auto rows = collect_rows(*db, k_select_undelivered_with_time, true);
    if (!rows) return rows.error();
    std::vector<SpoolMessage> messages;
    messages.reserve(rows->size());
    for (PendingRow& row : *rows) {
        messages.push_back({row.id, std::move(row.from_id), std::move(row.body), row.created_at});
    }
    return messages;
}

Result<sqlite::Database> open_existing_spool(std::string_view id,
                                             const std::filesystem::path& base) {
    const std::filesystem::path file = spool_db_path_in(base, id);
    auto facts = platform::entry_facts(file);
    if (!facts) return facts.error();
    if (facts->kind == platform::EntryKind::missing) {
        return Error(ErrorKind::not_found, "no spool at " + path_to_utf8(file));
    }
    if (facts->kind != platform::EntryKind::other) {
        return Error(ErrorKind::invalid_data, "not a spool file: " + path_to_utf8(file));
    }
    if (facts->owner != platform::EntryOwner::self) {
        return Error(ErrorKind::permission_denied,
                     "the spool belongs to another user: " + path_to_utf8(file));
    }
    return Database::open_existing(file, sqlite::k_busy_timeout);
}

Status insert_delivered(sqlite::Database& db, const std::vector<QueuedRow>& rows) {
    if (rows.empty()) return {};
    const std::int64_t now = now_secs();
    auto stmt = db.prepare(k_insert_delivered);
    if (!stmt) return stmt.error();
    for (const QueuedRow& row : rows) {
        if (auto bound = stmt->bind(1, row.from_id); !bound) return bound;
        if (auto bound = stmt->bind(2, row.body); !bound) return bound;
        if (auto bound = stmt->bind(3, now); !bound) return bound;
        auto step = stmt->step();
        if (!step) return step.error();
        if (auto reset = stmt->reset(); !reset) return reset;
    }
    return {};
}

Status record_delivered(sqlite::Database& db, const std::vector<QueuedRow>& rows) {
    if (rows.empty()) return {};
    if (auto begun = db.begin_immediate(); !begun) return begun;
    Status stored = insert_delivered(db, rows);
    if (stored) stored = db.commit();
    if (!stored) db.rollback();
    return stored;
}

namespace {

// One row of the history with whether it is delivered; none when its
// columns cannot be read as the listings read them.
struct HistoryRow {
    SpoolMessage message;
    bool delivered = false;
};

std::optional<HistoryRow> read_history_row(const Statement& stmt) {
    auto row_id = stmt.column_int64(0);
    auto from_id = stmt.column_text(1);
    auto body = stmt.column_text(2);
    auto created_at = stmt.column_int64(3);
    auto delivered = stmt.column_int64(4);
    if (!row_id || !from_id || !body || !created_at || !delivered) return std::nullopt;
    return HistoryRow{{*row_id, std::move(*from_id), std::move(*body), *created_at},
                      *delivered != 0};
}

Result<std::vector<std::int64_t>> pending_ids_up_to(Database& db, std::int64_t last_id) {
    auto stmt = db.prepare(k_select_pending_ids);
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind(1, last_id); !bound) return bound.error();
    std::vector<std::int64_t> ids;
    for (;;) {
        auto step = stmt->step();
        if (!step) return step.error();
        if (*step == StepResult::done) break;
        if (auto id = stmt->column_int64(0)) ids.push_back(*id);
    }
    return ids;
}

// A read transaction, so that the statements of one look see one snapshot;
// ended (it only read) whichever way the look leaves.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Database& db) : db_(db), begun_(db.exec("BEGIN")) {}
    ~ReadSnapshot() {
        if (begun_) db_.rollback();
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    const Status& begun() const { return begun_; }

private:
    Database& db_;
    Status begun_;
};

// Where a follower stands after a look at everything up to now.
Status place_cursor(Database& db, HistoryCursor& cursor) {
    auto max_id = db.prepare(k_select_max_id);
    if (!max_id) return max_id.error();
    auto step = max_id->step();
    if (!step) return step.error();
    const auto last = *step == StepResult::row ? max_id->column_int64(0) : std::nullopt;
    if (!last) return Error(ErrorKind::invalid_data, "MAX(id) returned no integer");
    auto pending = pending_ids_up_to(db, *last);
    if (!pending) return pending.error();
    cursor.last_id = *last;
    cursor.pending = std::move(*pending);
    return {};
}

}  // namespace

Result<std::vector<SpoolMessage>> list_delivered(std::string_view id,
                                                 const std::filesystem::path& base,
                                                 std::int64_t since,
                                                 std::optional<std::int64_t> limit) {
    auto db = open_existing_spool(id, base);
    if (!db) return db.error();
    return list_delivered(*db, since, limit);
}

Result<std::vector<SpoolMessage>> list_delivered(sqlite::Database& db, std::int64_t since,
                                                 std::optional<std::int64_t> limit,
                                                 HistoryCursor* cursor) {
    if (auto purged = purge_expired(db); !purged) return purged.error();
    if (cursor != nullptr) {
        if (auto version = data_version(db)) cursor->data_version = *version;
    }
    ReadSnapshot snapshot(db);
    if (!snapshot.begun()) return snapshot.begun().error();
    auto stmt = db.prepare(k_select_delivered);
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind(1, since); !bound) return bound.error();
    if (auto bound = stmt->bind(2, limit.value_or(-1)); !bound) return bound.error();
    std::vector<SpoolMessage> messages;
    for (;;) {
        auto step = stmt->step();
        if (!step) return step.error();
        if (*step == StepResult::done) break;
        auto row_id = stmt->column_int64(0);
        auto from_id = stmt->column_text(1);
        auto body = stmt->column_text(2);
        auto created_at = stmt->column_int64(3);
        // Rows with columns of other types are skipped, as in every listing.
        if (!row_id || !from_id || !body || !created_at) continue;
        messages.push_back({*row_id, std::move(*from_id), std::move(*body), *created_at});
    }
    if (cursor != nullptr) {
        if (auto placed = place_cursor(db, *cursor); !placed) return placed.error();
    }
    return messages;
}

Result<std::vector<SpoolMessage>> follow_delivered(sqlite::Database& db, HistoryCursor& cursor) {
    // Read before the look: a commit landing after it moves the version the
    // next look compares.
    auto version = data_version(db);
    if (version && cursor.data_version && *version == *cursor.data_version) {
        return std::vector<SpoolMessage>{};
    }
    ReadSnapshot snapshot(db);
    if (!snapshot.begun()) return snapshot.begun().error();

    std::vector<SpoolMessage> shown;
    // Rows that were pending at the last look and are no longer: delivered
    // since (or purged).
    auto still_pending = pending_ids_up_to(db, cursor.last_id);
    if (!still_pending) return still_pending.error();
    std::vector<std::int64_t> settled;
    std::set_difference(cursor.pending.begin(), cursor.pending.end(), still_pending->begin(),
                        still_pending->end(), std::back_inserter(settled));
    if (!settled.empty()) {
        auto one = db.prepare(k_select_one);
        if (!one) return one.error();
        for (const std::int64_t row_id : settled) {
            if (auto bound = one->bind(1, row_id); !bound) return bound.error();
            auto step = one->step();
            if (!step) return step.error();
            if (*step == StepResult::row) {
                auto row = read_history_row(*one);
                if (row && row->delivered) shown.push_back(std::move(row->message));
            }
            if (auto reset = one->reset(); !reset) return reset.error();
        }
    }

    // Rows that are new since the last look: the delivered ones are shown,
    // the pending ones watched.
    auto after = db.prepare(k_select_after);
    if (!after) return after.error();
    if (auto bound = after->bind(1, cursor.last_id); !bound) return bound.error();
    std::int64_t last_id = cursor.last_id;
    std::vector<std::int64_t> pending = std::move(*still_pending);
    for (;;) {
        auto step = after->step();
        if (!step) return step.error();
        if (*step == StepResult::done) break;
        const auto row_id = after->column_int64(0);
        if (!row_id) continue;
        last_id = std::max(last_id, *row_id);
        auto row = read_history_row(*after);
        if (!row) continue;
        if (row->delivered) {
            shown.push_back(std::move(row->message));
        } else {
            pending.push_back(*row_id);
        }
    }
    std::sort(shown.begin(), shown.end(),
              [](const SpoolMessage& a, const SpoolMessage& b) { return a.id < b.id; });
    cursor.last_id = last_id;
    cursor.pending = std::move(pending);
    if (version) cursor.data_version = *version;
    return shown;
}

std::string fold_reply_to(std::string_view from_id, std::string_view body) {
    if (from_id.empty()) return std::string(body);
    std::string text;
    text.reserve(k_reply_prefix.size() + from_id.size() + 1 + body.size());
    text.append(k_reply_prefix).append(from_id).append(1, '\n').append(body);
    return text;
}

ReplySplit split_reply_to(std::string_view text) {
    ReplySplit split;
    std::string_view body = text;
    if (text.size() >= k_reply_prefix.size() &&
        text.substr(0, k_reply_prefix.size()) == k_reply_prefix) {
        const std::size_t line_end = text.find('\n', k_reply_prefix.size());
        if (line_end != std::string_view::npos) {
            split.reply_to =
                std::string(text.substr(k_reply_prefix.size(), line_end - k_reply_prefix.size()));
            body = text.substr(line_end + 1);
        }
    }
    // Only line feeds: a "\r\n" ending keeps its carriage return.
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    split.body = std::string(body);
    return split;
}

}  // namespace vqs
