// The per-agent message spool: a SQLite database in the agent's perch.
// The operations that take an id and a base open the database afresh on the
// calling thread and close it before returning; those that take an open
// connection work through it (the listener keeps one to its own spool, see
// wyx/poll/kept_spool.hpp) and never keep a transaction open after they
// return.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vqs/result.hpp>
#include "common/sqlite/sqlite.hpp"

namespace vqs {

struct SpoolMessage {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    friend bool operator==(const SpoolMessage&, const SpoolMessage&) = default;
};

struct DrainedMessage {
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    friend bool operator==(const DrainedMessage&, const DrainedMessage&) = default;
};

// base/id/"spool.db": perch created when missing; WAL, busy_timeout 5000,
// table created, migrations applied (their failures ignored).
Result<sqlite::Database> open_spool(std::string_view id, const std::filesystem::path& base);

// PRAGMA data_version of an open connection: it changes whenever another
// connection (of any process) commits to the file, and only then. A
// listener that keeps its own spool open asks it to learn, for the price of
// one PRAGMA, that nothing arrived since its last look.
Result<std::int64_t> data_version(sqlite::Database& db);
// The same through a statement prepared once (prepare_data_version) and
// stepped again on each call; it is reset before returning.
Result<sqlite::Statement> prepare_data_version(sqlite::Database& db);
Result<std::int64_t> data_version(sqlite::Statement& query);

// Deletes rows whose positive ttl has run out.
Status purge_expired(sqlite::Database& db);

// Inserts one pending row and sets the recipient's .has-messages marker.
Status spool_message(std::string_view to_id, std::string_view from_id, std::string_view body,
                     const std::filesystem::path& base);

// Inserts one pending row through an open connection, in the caller's
// transaction when there is one; no marker.
Status insert_message(sqlite::Database& db, std::string_view from_id, std::string_view body);

// The SELECTs of the taking reads: every pending row, or the pending rows
// that are not deferred ("ready"). Both list id, from_id and body in
// insertion order; `take` expects exactly those columns.
inline constexpr std::string_view k_select_undelivered =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
inline constexpr std::string_view k_select_ready =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";

// Taking operations (take with either SELECT, drain_undelivered): purge,
// then the SELECT and its per-row UPDATEs in one transaction, so either
// every returned row is marked delivered or (on error) none is and the call
// fails. `take` returns reply-folded texts.
Result<std::vector<std::string>> take(std::string_view id, const std::filesystem::path& base,
                                      std::string_view select);
Result<std::vector<DrainedMessage>> drain_undelivered(std::string_view id,
                                                      const std::filesystem::path& base);

// Taking for delivery: the listed rows (none: `deliver` is not called) go to
// `deliver` inside the taking transaction. `deliver` counts in `delivered`,
// in order, each row once it has reached the agent; a normal return counts
// every row. Only counted rows are marked delivered: when `deliver` throws
// (a failed write to the agent), the rows counted so far are marked, the
// rest stay pending and the exception propagates. Returns the number of
// rows marked delivered.
template <typename Row>
using DeliverRows = std::function<void(const std::vector<Row>& rows, std::size_t& delivered)>;
Result<std::size_t> take(std::string_view id, const std::filesystem::path& base,
                         std::string_view select, const DeliverRows<std::string>& deliver);
// The same through a connection the caller keeps open.
Result<std::size_t> take(sqlite::Database& db, std::string_view select,
                         const DeliverRows<std::string>& deliver);
// The same; when the marks of rows that `deliver` counted could not be
// committed, `unmarked` receives those rows' ids (they stay pending).
Result<std::size_t> take(sqlite::Database& db, std::string_view select,
                         const DeliverRows<std::string>& deliver,
                         std::vector<std::int64_t>& unmarked);

// Marks the rows of `ids` delivered in one IMMEDIATE transaction: all or
// none.
Status mark_delivered(sqlite::Database& db, const std::vector<std::int64_t>& ids);

// The same, with one more pending row inserted inside the taking
// transaction before its SELECT: it reaches `deliver` after the rows queued
// before it and is committed together with their marks, so what `deliver`
// writes does not wait for a commit of its own. `stored` becomes true once
// that commit went through, also when `deliver` threw (the new row is then
// pending unless it was counted); false means the new row is not in the spool.
struct QueuedRow {
    std::string_view from_id;
    std::string_view body;
};
Result<std::size_t> take_after_queueing(sqlite::Database& db, std::string_view select,
                                        const QueuedRow& row,
                                        const DeliverRows<std::string>& deliver, bool& stored);
// The same; `unmarked` as for take (never the new row, which a failed
// commit leaves out of the spool).
Result<std::size_t> take_after_queueing(sqlite::Database& db, std::string_view select,
                                        const QueuedRow& row,
                                        const DeliverRows<std::string>& deliver, bool& stored,
                                        std::vector<std::int64_t>& unmarked);
Result<std::size_t> drain_undelivered(std::string_view id, const std::filesystem::path& base,
                                      const DeliverRows<DrainedMessage>& deliver);
Result<std::size_t> drain_undelivered(sqlite::Database& db,
                                      const DeliverRows<DrainedMessage>& deliver);

Result<std::int64_t> count_ready(std::string_view id, const std::filesystem::path& base);
Result<std::int64_t> count_ready(sqlite::Database& db);
Result<std::vector<SpoolMessage>> peek_undelivered(std::string_view id,
                                                   const std::filesystem::path& base);

// The spool of `id` for a reader: opened only when its file is there, so
// that nothing is created (ErrorKind::not_found when there is no spool). A
// link in the file's place or a file of another user is refused, as
// open_spool refuses them.
Result<sqlite::Database> open_existing_spool(std::string_view id,
                                             const std::filesystem::path& base);

// Inserts rows that reached the agent without waiting in the spool (printed
// at once) as delivered history, in one IMMEDIATE transaction: all or none.
Status record_delivered(sqlite::Database& db, const std::vector<QueuedRow>& rows);
// Its inserts alone, in the caller's transaction.
Status insert_delivered(sqlite::Database& db, const std::vector<QueuedRow>& rows);

// Where a follower of the delivered history stands: every row up to
// `last_id` was looked at, and `pending` lists those of them that were still
// pending then (they may be delivered later, after rows with higher ids).
struct HistoryCursor {
    std::int64_t last_id = 0;
    std::vector<std::int64_t> pending;
    std::optional<std::int64_t> data_version;  // at the last look
};

// The delivered history the spool keeps, oldest first: the rows already
// printed (or taken) whose created_at is at least `since`; with `limit`, only
// the newest `limit` of them. Reads only (after the purge); nothing is
// created: no spool gives ErrorKind::not_found.
Result<std::vector<SpoolMessage>> list_delivered(std::string_view id,
                                                 const std::filesystem::path& base,
                                                 std::int64_t since,
                                                 std::optional<std::int64_t> limit);
// The same through an open connection; with `cursor`, the cursor is set,
// from the same snapshot, past every row that exists now, so that
// follow_delivered then returns exactly what is delivered after the listing.
Result<std::vector<SpoolMessage>> list_delivered(sqlite::Database& db, std::int64_t since,
                                                 std::optional<std::int64_t> limit,
                                                 HistoryCursor* cursor = nullptr);

// The rows delivered since the cursor's last look, in id order, and the
// cursor moved on. Its cost follows what changed (new rows, and the rows
// still pending), never the size of the history; when no other connection
// committed since the last look it is one PRAGMA.
Result<std::vector<SpoolMessage>> follow_delivered(sqlite::Database& db, HistoryCursor& cursor);

// The reply-to convention: "__REPLY_TO__:{from}\n{body}" (body alone when
// `from_id` is empty), and its inverse. The message frame carries the same
// header (frame_text).
inline constexpr std::string_view k_reply_prefix = "__REPLY_TO__:";
std::string fold_reply_to(std::string_view from_id, std::string_view body);

struct ReplySplit {
    std::string reply_to;
    std::string body;
    friend bool operator==(const ReplySplit&, const ReplySplit&) = default;
};
ReplySplit split_reply_to(std::string_view text);

}  // namespace vqs
