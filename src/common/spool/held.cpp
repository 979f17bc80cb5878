// The hold of frames whose sender could not be checked.
#include "common/spool/held.hpp"

#include <utility>

#include "common/now.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "support/exists.hpp"

namespace vqs {
namespace {

using sqlite::Database;
using sqlite::StepResult;

// Keeps messages in a per-agent SQLite database until they are released into the agent's spool or
// dropped. Each public operation on the hold opens that database through open_held; those that
// change rows take its write lock before they read, so the totals or rows they act on cannot
// change under them. A release spans two databases with no common transaction: the spool commits
// first and the hold second, so a failure in between repeats messages instead of losing them.
constexpr std::string_view k_held_file = "held.db";

// AUTOINCREMENT never hands out a deleted id again, so id order stays the order of arrival even
// after the table was emptied.
constexpr std::string_view k_create_table = R"(CREATE TABLE IF NOT EXISTS held (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    from_id TEXT NOT NULL,
    body TEXT NOT NULL,
    received_at INTEGER NOT NULL,
    size INTEGER NOT NULL
))";
// SUM over no rows is NULL, which read_totals would reject as not an integer; COALESCE makes an
// empty hold read as 0 messages and 0 bytes.
constexpr std::string_view k_totals = "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM held";
constexpr std::string_view k_insert =
    "INSERT INTO held (from_id, body, received_at, size) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view k_select =
    "SELECT id, from_id, body, received_at, size FROM held ORDER BY id ASC";
constexpr std::string_view k_delete_one = "DELETE FROM held WHERE id = ?1";
constexpr std::string_view k_delete_all = "DELETE FROM held";

// What the hold's limits are checked against. The bytes add up the size column, not the lengths of
// the stored bodies.
struct Totals {
    std::int64_t messages = 0;
    std::int64_t bytes = 0;
};

Result<Totals> read_totals(Database& db) {
    auto stmt = db.prepare(k_totals);
    if (!stmt) return stmt.error();
    auto step = stmt->step();
    if (!step) return step.error();
    if (*step != StepResult::row) return Error(ErrorKind::invalid_data, "no totals row");
    const auto messages = stmt->column_int64(0);
    const auto bytes = stmt->column_int64(1);
    if (!messages || !bytes) return Error(ErrorKind::invalid_data, "totals are not integers");
    return Totals{*messages, *bytes};
}

// Every row in id order; rows whose columns have other types are skipped.
Result<std::vector<HeldMessage>> read_rows(Database& db) {
    auto stmt = db.prepare(k_select);
    if (!stmt) return stmt.error();
    std::vector<HeldMessage> rows;
    for (;;) {
        auto step = stmt->step();
        if (!step) return step.error();
        if (*step == StepResult::done) break;
        auto id = stmt->column_int64(0);
        auto from_id = stmt->column_text(1);
        auto body = stmt->column_text(2);
        auto received_at = stmt->column_int64(3);
        auto size = stmt->column_int64(4);
        // A row skipped here still counts in read_totals, so it goes on using up room in the hold.
        if (!id || !from_id || !body || !received_at || !size) continue;
        rows.push_back({*id, std::move(*from_id), std::move(*body), *received_at, *size});
    }
    return rows;
}

// The text is stored split into sender and body, but size records the length of the whole text,
// the same figure hold_frames adds to its running total.
Status insert_held(Database& db, std::string_view text, std::int64_t now) {
    const ReplySplit message = split_reply_to(text);
    auto stmt = db.prepare(k_insert);
    if (!stmt) return stmt.error();
    if (auto bound = stmt->bind(1, message.reply_to); !bound) return bound;
    if (auto bound = stmt->bind(2, message.body); !bound) return bound;
    if (auto bound = stmt->bind(3, now); !bound) return bound;
    if (auto bound = stmt->bind(4, static_cast<std::int64_t>(text.size())); !bound) return bound;
    auto step = stmt->step();
    if (!step) return step.error();
    return {};
}

// Exactly the rows listed: a row that could not be read stays held.
Status delete_rows(Database& db, const std::vector<HeldMessage>& rows) {
    auto stmt = db.prepare(k_delete_one);
    if (!stmt) return stmt.error();
    for (const HeldMessage& row : rows) {
        if (auto bound = stmt->bind(1, row.id); !bound) return bound;
        auto step = stmt->step();
        if (!step) return step.error();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next row's id could not be bound without this.
        if (auto reset = stmt->reset(); !reset) return reset;
    }
    return {};
}

// A commit that fails can leave the transaction open; the rollback ends it and its lock. The
// caller gets the commit's error.
Status commit_or_roll_back(Database& db) {
    if (auto committed = db.commit(); !committed) {
        db.rollback();
        return committed;
    }
    return {};
}

// Queues `rows` in the agent's spool in one transaction.
Status queue_in_spool(std::string_view id, const std::filesystem::path& base,
                      const std::vector<HeldMessage>& rows) {
    // Runs while release_held has the hold locked, so the order is hold first, spool second. Code
    // taking both locks the other way round could block against it.
    auto spool = open_spool(id, base);
    if (!spool) return spool.error();
    if (auto begun = spool->begin_immediate(); !begun) return begun;
    for (const HeldMessage& row : rows) {
        if (auto inserted = insert_message(*spool, row.from_id, row.body); !inserted) {
            spool->rollback();
            return inserted;
        }
    }
    return commit_or_roll_back(*spool);
}

}  // namespace

// Creates whatever is missing, directory, file and table, so even listing an agent that never had
// a held message leaves an empty database behind.
Result<sqlite::Database> open_held(std::string_view id, const std::filesystem::path& base) {
    const std::filesystem::path perch = perch_dir_in(base, id);
    if (!exists_quietly(perch)) {
        if (auto created = create_home_directories(perch); !created) return created.error();
    }
    const std::filesystem::path file = perch / k_held_file;
    // Owner-only before SQLite opens it, and so are the journal files it
    // gives the same mode.
    if (auto prepared = prepare_store_file(file); !prepared) return prepared.error();
    auto db = Database::open(file);
    if (!db) return db.error();
    if (auto wal = db->use_wal(sqlite::k_busy_timeout); !wal) return wal.error();
    if (auto created = db->exec(k_create_table); !created) return created.error();
    return db;
}

// The result has one flag per text, at the same index: false means there was no room for it. An
// error means that none of the batch was stored.
Result<std::vector<bool>> hold_frames(std::string_view id, const std::filesystem::path& base,
                                      const std::vector<std::string_view>& texts) {
    std::vector<bool> stored(texts.size(), false);
    if (texts.empty()) return stored;
    auto db = open_held(id, base);
    if (!db) return db.error();
    if (auto begun = db->begin_immediate(); !begun) return begun.error();
    auto totals = read_totals(*db);
    if (!totals) {
        db->rollback();
        return totals.error();
    }
    const std::int64_t now = now_secs();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto size = static_cast<std::int64_t>(texts[i].size());
        // Filling a limit exactly is allowed. A text that does not fit is passed over without
        // ending the loop, as a shorter one may still fit: with 10 bytes left, texts of 12, 6 and
        // 5 bytes give false, true, false.
        if (totals->messages + 1 > k_held_max_messages || totals->bytes + size > k_held_max_bytes) {
            continue;
        }
        if (auto inserted = insert_held(*db, texts[i], now); !inserted) {
            db->rollback();
            return inserted.error();
        }
        // The table is summed only once, so the running totals must follow each insert; the write
        // lock keeps other writers from making them stale.
        ++totals->messages;
        totals->bytes += size;
        stored[i] = true;
    }
    if (auto committed = commit_or_roll_back(*db); !committed) return committed.error();
    return stored;
}

Result<std::vector<HeldMessage>> list_held(std::string_view id, const std::filesystem::path& base) {
    auto db = open_held(id, base);
    if (!db) return db.error();
    return read_rows(*db);
}

Result<std::size_t> release_held(std::string_view id, const std::filesystem::path& base) {
    auto db = open_held(id, base);
    if (!db) return db.error();
    // The hold's write lock first: a second release waits here and then
    // finds nothing left to queue.
    if (auto begun = db->begin_immediate(); !begun) return begun.error();
    auto rows = read_rows(*db);
    // Zero is also the answer when rows exist but none could be read; those stay held.
    if (!rows || rows->empty()) {
        db->rollback();
        if (!rows) return rows.error();
        return std::size_t{0};
    }
    if (auto queued = queue_in_spool(id, base, *rows); !queued) {
        db->rollback();
        return queued.error();
    }
    // Set only once the spool has committed, and before the deletion, whose failure must not leave
    // queued messages unannounced.
    set_has_messages(id);
    // Queued: from here on a failure only leaves them held as well.
    if (auto removed = delete_rows(*db, *rows); !removed) {
        db->rollback();
        return Error(removed.error().kind,
                     "queued, but still held (a later release queues them again): " +
                         removed.error().message);
    }
    if (auto committed = commit_or_roll_back(*db); !committed) {
        return Error(committed.error().kind,
                     "queued, but still held (a later release queues them again): " +
                         committed.error().message);
    }
    return rows->size();
}

Result<std::size_t> drop_held(std::string_view id, const std::filesystem::path& base) {
    auto db = open_held(id, base);
    if (!db) return db.error();
    if (auto begun = db->begin_immediate(); !begun) return begun.error();
    // Counted under the same lock as the deletion, so the number returned is the number removed,
    // including rows that read_rows would skip.
    auto totals = read_totals(*db);
    if (!totals) {
        db->rollback();
        return totals.error();
    }
    if (auto removed = db->exec(k_delete_all); !removed) {
        db->rollback();
        return removed.error();
    }
    if (auto committed = commit_or_roll_back(*db); !committed) return committed.error();
    return static_cast<std::size_t>(totals->messages);
}

// Cuts after k_held_start_length code points, not bytes, so a UTF-8 character is never split. Were
// the limit 3, "abéd" would become "abé...", while "abé", 4 bytes long, would come back whole and
// without dots.
std::string held_start(std::string_view body) {
    std::size_t end = 0;
    for (std::size_t points = 0; end < body.size() && points < k_held_start_length; ++points) {
        // Takes the lead byte; the inner loop then takes its continuation bytes, those of the form
        // 10xxxxxx. For "é" (C3 A9) that is C3 here and A9 there, counted as one.
        ++end;
        while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
    }
    if (end >= body.size()) return std::string(body);
    return std::string(body.substr(0, end)) + "...";
}

}  // namespace vqs
