// The bridge's store: outbox, instance id, inbound record, presence.
#include "common/bridge/store.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/now.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "platform/fs.hpp"
#include "support/exists.hpp"

namespace vqs {
namespace {

using sqlite::Database;
using sqlite::StepResult;

// Keeps a bridge's state in SQLite: messages waiting to go out, the ids of messages that came in,
// and the last known presence. A sender's message enters through commit_to_outbox, is read by
// list_outbox, gets its id from outbox_instance and outbox_message_id, and leaves through
// remove_outbox_row. Inbound messages take another path: queue_received writes to the recipient's
// spool database, not to this file. Functions that take a Database expect one from
// open_bridge_store, which makes the tables and the instance id they rely on.
constexpr std::string_view k_file = "bridge.db";

constexpr std::string_view k_schema = R"(
CREATE TABLE IF NOT EXISTS outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    to_agent TEXT NOT NULL,
    to_host TEXT NOT NULL,
    from_id TEXT NOT NULL,
    body TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    msg_id TEXT);
CREATE TABLE IF NOT EXISTS outbox_held (
    id INTEGER PRIMARY KEY,
    to_agent TEXT NOT NULL,
    to_host TEXT NOT NULL,
    from_id TEXT NOT NULL,
    body TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    msg_id TEXT);
CREATE TABLE IF NOT EXISTS inbound_held (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id TEXT NOT NULL,
    to_agent TEXT NOT NULL,
    from_id TEXT NOT NULL,
    body TEXT NOT NULL,
    held_at INTEGER NOT NULL,
    stream_seq INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS inbound_held_agent ON inbound_held (to_agent, stream_seq, id);
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS presence (
    host TEXT NOT NULL,
    agent TEXT NOT NULL,
    seen_at INTEGER NOT NULL,
    PRIMARY KEY (host, agent));
)";

// The received ids in a spool database: a table of its own beside the
// messages, which the spool's readers never look at.
constexpr std::string_view k_received_schema = R"(
CREATE TABLE IF NOT EXISTS bridge_received (
    message_id TEXT PRIMARY KEY,
    at INTEGER NOT NULL,
    seq INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS bridge_received_seq ON bridge_received (seq);
CREATE INDEX IF NOT EXISTS bridge_received_at ON bridge_received (at);
)";

// `digits` hex digits from the system's random source (the kernel's on
// Linux, the system's generator on Windows), 32 bits a draw.
std::string random_hex(int digits) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::random_device device;
    std::string text;
    text.reserve(static_cast<std::size_t>(digits));
    while (static_cast<int>(text.size()) < digits) {
        const std::uint32_t value = device();
        for (int i = 0; i < 8 && static_cast<int>(text.size()) < digits; ++i) {
            text.push_back(k_hex[(value >> (4 * i)) & 0x0F]);
        }
    }
    return text;
}

std::string random_instance() {
    return random_hex(16);
}

// Every statement here is kept on its connection (prepare_cached): the
// bridge, a sending process and the receiving side run the same few again
// and again on connections they keep. Its parameters bound: `texts` first
// (?1, ?2, ...), then `numbers`.
Result<sqlite::StatementInUse> bound_statement(Database& db, std::string_view sql,
                                               const std::vector<std::string>& texts,
                                               const std::vector<std::int64_t>& numbers = {}) {
    auto stmt = db.prepare_cached(sql);
    if (!stmt) return stmt.error();
    int index = 1;
    for (const auto& text : texts) {
        if (auto bound = (*stmt)->bind(index++, text); !bound) return bound.error();
    }
    for (const auto number : numbers) {
        if (auto bound = (*stmt)->bind(index++, number); !bound) return bound.error();
    }
    return stmt;
}

Status run_statement(Database& db, std::string_view sql, const std::vector<std::string>& texts,
                     const std::vector<std::int64_t>& numbers = {}) {
    auto stmt = bound_statement(db, sql, texts, numbers);
    if (!stmt) return stmt.error();
    auto step = (*stmt)->step();
    if (!step) return step.error();
    return {};
}

Result<std::optional<std::string>> meta_value(Database& db, std::string_view key) {
    auto stmt = bound_statement(db, "SELECT value FROM meta WHERE key = ?1", {std::string(key)});
    if (!stmt) return stmt.error();
    auto step = (*stmt)->step();
    if (!step) return step.error();
    if (*step == StepResult::done) return std::optional<std::string>{};
    return std::optional<std::string>{(*stmt)->column_text(0)};
}

Result<std::int64_t> single_number(Database& db, std::string_view sql,
                                   const std::vector<std::string>& texts = {}) {
    auto stmt = bound_statement(db, sql, texts);
    if (!stmt) return stmt.error();
    auto step = (*stmt)->step();
    if (!step) return step.error();
    const auto value = *step == StepResult::row ? (*stmt)->column_int64(0) : std::nullopt;
    if (!value) return Error(ErrorKind::invalid_data, "the bridge store gave no number");
    return *value;
}

// Steps `stmt` to its end, handing each row to `read`.
template <class Read>
Status each_row(sqlite::Statement& stmt, Read read) {
    for (;;) {
        auto step = stmt.step();
        if (!step) return step.error();
        if (*step == StepResult::done) return {};
        read(stmt);
    }
}

// The wake as set_bridge_wake left it, "<pid> <address>"; none when
// missing or not of that form.
std::optional<BridgeWake> bridge_wake(Database& db) {
    auto value = meta_value(db, "wake");
    if (!value || !*value) return std::nullopt;
    const std::string& text = **value;
    const auto space = text.find(' ');
    if (space == 0 || space == std::string::npos || space > 10) return std::nullopt;
    std::uint64_t pid = 0;
    for (std::size_t i = 0; i < space; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
    return BridgeWake{text.substr(space + 1), static_cast<std::uint32_t>(pid)};
}

// An outbox made before rows carried their own message id gets the column
// (its rows keep the id made from the instance and the row id).
Status add_message_id_column(Database& db) {
    constexpr std::string_view k_has_column =
        "SELECT COUNT(*) FROM pragma_table_info('outbox') WHERE name = 'msg_id'";
    auto has = single_number(db, k_has_column);
    if (!has) return has.error();
    if (*has != 0) return {};
    if (auto begun = db.begin_immediate(); !begun) return begun;
    // Another process may have added it meanwhile.
    has = single_number(db, k_has_column);
    Status added = has ? Status{} : Status(has.error());
    if (added && *has == 0) added = db.exec("ALTER TABLE outbox ADD COLUMN msg_id TEXT");
    if (added) added = db.commit();
    if (!added) db.rollback();
    return added;
}

}  // namespace

std::filesystem::path bridge_dir() {
    return home_dir() / "bridge";
}

Result<Database> open_bridge_store(const std::filesystem::path& dir) {
    if (!exists_quietly(dir)) {
        if (auto created = create_home_directories(dir); !created) return created.error();
    }
    const std::filesystem::path file = dir / k_file;
    if (auto prepared = prepare_store_file(file); !prepared) return prepared.error();
    auto db = Database::open(file);
    if (!db) return db.error();
    if (auto wal = db->use_wal(sqlite::k_busy_timeout); !wal) return wal.error();
    if (auto made = db->exec(k_schema); !made) return made.error();
    if (auto added = add_message_id_column(*db); !added) return added.error();
    // Written once, with the file: an open that finds it writes nothing.
    auto instance = meta_value(*db, "instance");
    if (!instance) return instance.error();
    if (!*instance) {
        if (auto made = run_statement(
                *db, "INSERT OR IGNORE INTO meta (key, value) VALUES ('instance', ?1)",
                {random_instance()});
            !made) {
            return made.error();
        }
    }
    return db;
}

namespace {

// The store connection a thread keeps for its commits to the outbox: a
// process that sends message after message (an MCP server, a tool linking
// the library) opens the store once, not per message. Its commits do not
// wait for the disk; flush_outbox() does. One thread only.
class KeptOutbox {
public:
    // A connection to the store in `dir`, opened when there is none, it was
    // to another directory, or its file moved.
    Result<Database*> connection(const std::filesystem::path& dir) {
        if (db_ && (dir_ != dir || db_->has_moved())) close();
        if (!db_) {
            auto db = open_bridge_store(dir);
            if (!db) return db.error();
            if (auto set = db->exec("PRAGMA synchronous = NORMAL"); !set) return set.error();
            db_ = std::move(*db);
            dir_ = dir;
            unflushed_directory_ = true;
        }
        return &*db_;
    }

    // The commits so far on stable storage: they are frames of the WAL
    // file, which stays (and keeps them) while this connection is open, and
    // a checkpoint that moves them into the database file syncs the WAL
    // first. A new connection's first flush also flushes the directory, in
    // case it made the WAL file.
    Status flush(const std::filesystem::path& dir) {
        if (!db_ || dir_ != dir) {
            return Error(ErrorKind::other, "no connection to the bridge store to flush");
        }
        std::filesystem::path wal = dir / k_file;
        wal += "-wal";
        Status flushed = platform::flush_file(wal);
        if (flushed && unflushed_directory_) flushed = platform::flush_file(dir);
        if (!flushed) {
            close();
            return flushed;
        }
        unflushed_directory_ = false;
        return {};
    }

    void close() {
        db_.reset();
        dir_.clear();
    }

private:
    std::filesystem::path dir_;
    std::optional<Database> db_;
    bool unflushed_directory_ = false;
};

// Like the registry's lookups, kept per thread: the send path is a free
// function any thread may call.
KeptOutbox& kept_outbox() {
    thread_local KeptOutbox kept;
    return kept;
}

}  // namespace

Result<std::optional<BridgeWake>> commit_to_outbox(const RemoteAddress& to,
                                                   std::string_view from_id, std::string_view body,
                                                   const std::filesystem::path& dir) {
    KeptOutbox& kept = kept_outbox();
    auto db = kept.connection(dir);
    if (!db) return db.error();
    const std::int64_t now = now_secs();
    auto limit = recorded_max_payload(**db);
    if (!limit) {
        kept.close();
        return limit.error();
    }
    if (*limit) {
        const std::int64_t size = publish_size(
            outbox_payload({0, to, std::string(from_id), std::string(body), now, {}}).size());
        if (size > **limit) {
            return Error(ErrorKind::invalid_input,
                         "the message takes " + std::to_string(size) +
                             " bytes on the way, more than the bridge's server takes (" +
                             std::to_string(**limit) + " bytes); nothing was stored");
        }
    }
    if (auto put = run_statement(
            **db,
            "INSERT INTO outbox (to_agent, to_host, from_id, body, msg_id, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            {to.agent, to.host, std::string(from_id), std::string(body), new_message_id()}, {now});
        !put) {
        // A connection that failed is not trusted again.
        kept.close();
        return put.error();
    }
    // Committed: from here on only the knock is at stake, never the row.
    return bridge_wake(**db);
}

Status flush_outbox(const std::filesystem::path& dir) {
    return kept_outbox().flush(dir);
}

void close_kept_outbox_connection() {
    kept_outbox().close();
}

Status set_bridge_wake(Database& db, const BridgeWake& wake) {
    return run_statement(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('wake', ?1)",
                         {std::to_string(wake.pid) + " " + wake.address});
}

Status clear_bridge_wake(Database& db, std::uint32_t pid) {
    return run_statement(db, "DELETE FROM meta WHERE key = 'wake' AND value LIKE ?1",
                         {std::to_string(pid) + " %"});
}

namespace {

// Rows of the outbox or of outbox_held, as `sql` selects them (id, to_agent,
// to_host, from_id, body, created_at, msg_id), its texts bound first.
Result<std::vector<OutboxRow>> outbox_rows(Database& db, std::string_view sql,
                                           const std::vector<std::string>& texts,
                                           std::int64_t limit) {
    auto stmt = bound_statement(db, sql, texts, {limit});
    if (!stmt) return stmt.error();
    std::vector<OutboxRow> rows;
    Status read = each_row(**stmt, [&rows](const sqlite::Statement& row) {
        auto id = row.column_int64(0);
        auto agent = row.column_text(1);
        auto host = row.column_text(2);
        auto from = row.column_text(3);
        auto body = row.column_text(4);
        auto created = row.column_int64(5);
        // A row of the wrong types stays where it is: it is nobody's to drop.
        if (!id || !agent || !host || !from || !body || !created) return;
        // No id of its own (a row from before rows had one): see
        // publish_message_id.
        rows.push_back({*id,
                        {std::move(*agent), std::move(*host)},
                        std::move(*from),
                        std::move(*body),
                        *created,
                        row.column_text(6).value_or(std::string())});
    });
    if (!read) return read.error();
    return rows;
}

}  // namespace

Result<std::vector<OutboxRow>> list_outbox(Database& db, std::int64_t limit) {
    return outbox_rows(db,
                       "SELECT id, to_agent, to_host, from_id, body, created_at, msg_id FROM "
                       "outbox ORDER BY id ASC LIMIT ?1",
                       {}, limit);
}

Result<std::vector<OutboxRow>> list_outbox_held(Database& db, const RemoteAddress& to) {
    return outbox_rows(db,
                       "SELECT id, to_agent, to_host, from_id, body, created_at, msg_id FROM "
                       "outbox_held WHERE to_agent = ?1 AND to_host = ?2 ORDER BY id ASC LIMIT ?3",
                       {to.agent, to.host}, std::numeric_limits<std::int64_t>::max());
}

namespace {

// Runs `moves` (statements on the rows held for `to`, ?1 its agent and ?2
// its host) in one immediate transaction; the number of rows there were.
Result<std::size_t> change_outbox_held(Database& db, const RemoteAddress& to,
                                       const std::vector<std::string_view>& moves) {
    if (auto begun = db.begin_immediate(); !begun) return begun.error();
    const auto count =
        single_number(db, "SELECT COUNT(*) FROM outbox_held WHERE to_agent = ?1 AND to_host = ?2",
                      {to.agent, to.host});
    Status done = count ? Status{} : Status(count.error());
    for (std::string_view sql : moves) {
        if (!done) break;
        done = run_statement(db, sql, {to.agent, to.host});
    }
    if (done) done = db.commit();
    if (!done) {
        db.rollback();
        return done.error();
    }
    return static_cast<std::size_t>(*count);
}

}  // namespace

Result<std::size_t> release_outbox_held(Database& db, const RemoteAddress& to) {
    // New row ids, at the end of the queue: an old id may have been taken
    // since. The message id stays: none of them was ever published.
    return change_outbox_held(
        db, to,
        {"INSERT INTO outbox (to_agent, to_host, from_id, body, created_at, msg_id) SELECT "
         "to_agent, to_host, from_id, body, created_at, msg_id FROM outbox_held WHERE to_agent = "
         "?1 AND to_host = ?2 ORDER BY id",
         "DELETE FROM outbox_held WHERE to_agent = ?1 AND to_host = ?2"});
}

Result<std::size_t> drop_outbox_held(Database& db, const RemoteAddress& to) {
    return change_outbox_held(db, to,
                              {"DELETE FROM outbox_held WHERE to_agent = ?1 AND to_host = ?2"});
}

std::string outbox_payload(const OutboxRow& row) {
    const nlohmann::json payload = {{"to", row.to.agent},
                                    {"from", row.from_id},
                                    {"body", row.body},
                                    {"created_at", row.created_at}};
    return payload.dump();
}

std::int64_t publish_size(std::size_t payload) {
    // "NATS/1.0", "Nats-Msg-Id: <32 hex digits>", "Nats-Expected-Stream:
    // VQS" and their line ends take about 90 bytes.
    constexpr std::int64_t k_header_allowance = 256;
    return static_cast<std::int64_t>(payload) + k_header_allowance;
}

Status record_max_payload(Database& db, std::int64_t bytes) {
    return run_statement(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('max_payload', ?1)",
                         {std::to_string(bytes)});
}

Result<std::optional<std::int64_t>> recorded_max_payload(Database& db) {
    auto value = meta_value(db, "max_payload");
    if (!value) return value.error();
    if (!*value) return std::optional<std::int64_t>{};
    const std::string& text = **value;
    std::int64_t bytes = 0;
    for (const char c : text) {
        if (c < '0' || c > '9' || bytes > (INT64_MAX - 9) / 10) {
            return std::optional<std::int64_t>{};  // not the bridge's writing: no limit known
        }
        bytes = bytes * 10 + (c - '0');
    }
    if (text.empty() || bytes == 0) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{bytes};
}

Status hold_outbox_row(Database& db, std::int64_t id) {
    if (auto begun = db.begin_immediate(); !begun) return begun;
    Status moved = run_statement(db,
                                 "INSERT OR REPLACE INTO outbox_held SELECT id, to_agent, to_host, "
                                 "from_id, body, created_at, msg_id FROM outbox WHERE id = ?1",
                                 {}, {id});
    if (moved) moved = run_statement(db, "DELETE FROM outbox WHERE id = ?1", {}, {id});
    if (moved) moved = db.commit();
    if (!moved) db.rollback();
    return moved;
}

Status hold_received(Database& db, std::string_view agent, const ReceivedMessage& message,
                     std::int64_t stream_seq, std::int64_t now) {
    return run_statement(db,
                         "INSERT INTO inbound_held (message_id, to_agent, from_id, body, held_at, "
                         "stream_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                         {message.message_id, std::string(agent), message.from_id, message.body},
                         {now, stream_seq});
}

namespace {

Result<std::vector<HeldReceived>> held_rows(Database& db, std::string_view sql,
                                            const std::vector<std::string>& texts,
                                            std::int64_t limit) {
    auto stmt = bound_statement(db, sql, texts, {limit});
    if (!stmt) return stmt.error();
    std::vector<HeldReceived> rows;
    Status read = each_row(**stmt, [&rows](const sqlite::Statement& row) {
        auto id = row.column_int64(0);
        auto agent = row.column_text(1);
        auto message_id = row.column_text(2);
        auto from = row.column_text(3);
        auto body = row.column_text(4);
        if (!id || !agent || !message_id || !from || !body) return;
        rows.push_back(
            {*id, std::move(*agent), {std::move(*message_id), std::move(*from), std::move(*body)}});
    });
    if (!read) return read.error();
    return rows;
}

}  // namespace

Result<std::vector<HeldReceived>> oldest_held_per_agent(Database& db, std::int64_t limit) {
    return held_rows(db,
                     "SELECT id, to_agent, message_id, from_id, body FROM (SELECT *, ROW_NUMBER() "
                     "OVER (PARTITION BY to_agent ORDER BY stream_seq, id) AS place FROM "
                     "inbound_held) WHERE place = 1 ORDER BY stream_seq, id LIMIT ?1",
                     {}, limit);
}

Result<std::vector<HeldReceived>> list_held_received(Database& db, std::string_view agent,
                                                     std::int64_t limit) {
    return held_rows(db,
                     "SELECT id, to_agent, message_id, from_id, body FROM inbound_held WHERE "
                     "to_agent = ?1 ORDER BY stream_seq, id LIMIT ?2",
                     {std::string(agent)}, limit);
}

Status remove_held_received(Database& db, std::int64_t id) {
    return run_statement(db, "DELETE FROM inbound_held WHERE id = ?1", {}, {id});
}

Result<std::int64_t> count_outbox_held(Database& db) {
    return single_number(db, "SELECT COUNT(*) FROM outbox_held");
}

Status remove_outbox_row(Database& db, std::int64_t id) {
    return run_statement(db, "DELETE FROM outbox WHERE id = ?1", {}, {id});
}

Result<std::int64_t> count_outbox(Database& db) {
    return single_number(db, "SELECT COUNT(*) FROM outbox");
}

Result<std::string> outbox_instance(Database& db) {
    auto value = meta_value(db, "instance");
    if (!value) return value.error();
    // open_bridge_store puts the id in, so this is reached only when the row was removed or its
    // value does not read as text.
    if (!*value) return Error(ErrorKind::invalid_data, "the bridge store has no instance id");
    return std::move(**value);
}

std::string outbox_message_id(std::string_view instance, std::int64_t row_id) {
    return std::string(instance) + "-" + std::to_string(row_id);
}

std::string new_message_id() {
    return random_hex(32);
}

std::string publish_message_id(std::string_view instance, const OutboxRow& row) {
    return row.message_id.empty() ? outbox_message_id(instance, row.id) : row.message_id;
}

namespace {

// One message of the transaction below: false when its id was recorded.
Result<bool> queue_one(Database& db, const ReceivedMessage& message, std::int64_t now) {
    if (!message.message_id.empty()) {
        auto seen = bound_statement(db, "SELECT 1 FROM bridge_received WHERE message_id = ?1",
                                    {message.message_id});
        if (!seen) return seen.error();
        auto step = (*seen)->step();
        if (!step) return step.error();
        if (*step == StepResult::row) return false;
    }
    if (auto inserted = insert_message(db, message.from_id, message.body); !inserted) {
        return inserted.error();
    }
    if (message.message_id.empty()) return true;
    if (auto put = run_statement(db,
                                 "INSERT INTO bridge_received (message_id, at, seq) VALUES (?1, "
                                 "?2, (SELECT COALESCE(MAX(seq), 0) + 1 FROM bridge_received))",
                                 {message.message_id}, {now});
        !put) {
        return put.error();
    }
    return true;
}

// The queueing itself, in one IMMEDIATE transaction of `db`: all of
// `messages` or none. An id twice in `messages` is queued once.
Result<std::vector<bool>> queue_in(Database& db, const std::vector<ReceivedMessage>& messages,
                                   std::int64_t now) {
    if (auto begun = db.begin_immediate(); !begun) return begun.error();
    Result<std::vector<bool>> queued = [&]() -> Result<std::vector<bool>> {
        std::vector<bool> fresh;
        fresh.reserve(messages.size());
        for (const ReceivedMessage& message : messages) {
            auto one = queue_one(db, message, now);
            if (!one) return one.error();
            fresh.push_back(*one);
        }
        // Each bound through its own index: the cost of a queue stays the
        // same however many ids the table holds.
        auto last = single_number(db, "SELECT COALESCE(MAX(seq), 0) FROM bridge_received");
        if (!last) return last.error();
        if (auto pruned = run_statement(db, "DELETE FROM bridge_received WHERE seq <= ?1", {},
                                        {*last - k_inbound_record_max});
            !pruned) {
            return pruned.error();
        }
        if (auto pruned = run_statement(db, "DELETE FROM bridge_received WHERE at < ?1", {},
                                        {now - k_inbound_record_seconds});
            !pruned) {
            return pruned.error();
        }
        return fresh;
    }();
    if (!queued) {
        db.rollback();
        return queued;
    }
    if (auto committed = db.commit(); !committed) {
        db.rollback();
        return committed.error();
    }
    return queued;
}

}  // namespace

Result<bool> queue_received(std::string_view agent, const std::filesystem::path& base,
                            std::string_view message_id, std::string_view from_id,
                            std::string_view body, std::int64_t now) {
    auto db = open_spool(agent, base);
    if (!db) return db.error();
    if (auto made = db->exec(k_received_schema); !made) return made.error();
    auto queued =
        queue_in(*db, {{std::string(message_id), std::string(from_id), std::string(body)}}, now);
    if (!queued) return queued.error();
    if (queued->front()) set_has_messages(agent);
    return bool{queued->front()};
}

ReceivedQueue::ReceivedQueue(std::filesystem::path base) : base_(std::move(base)) {}

Result<bool> ReceivedQueue::queue(std::string_view agent, std::string_view message_id,
                                  std::string_view from_id, std::string_view body,
                                  std::int64_t now) {
    auto queued =
        queue(agent, {{std::string(message_id), std::string(from_id), std::string(body)}}, now);
    if (!queued) return queued.error();
    return bool{queued->front()};
}

Result<std::vector<bool>> ReceivedQueue::queue(std::string_view agent,
                                               const std::vector<ReceivedMessage>& messages,
                                               std::int64_t now) {
    auto kept = kept_.find(agent);
    if (kept != kept_.end() && kept->second.db.has_moved()) {
        kept_.erase(kept);
        kept = kept_.end();
    }
    if (kept == kept_.end()) {
        auto db = open_spool(agent, base_);
        if (!db) return db.error();
        if (auto made = db->exec(k_received_schema); !made) return made.error();
        // In WAL mode a commit then writes its frames and returns; sync()
        // waits for the disk.
        if (auto set = db->exec("PRAGMA synchronous = NORMAL"); !set) return set.error();
        // Room for it, but never at the cost of a connection whose commit
        // still waits for its sync(): a batch may reach many agents.
        if (kept_.size() >= k_kept) {
            std::erase_if(kept_, [](const auto& entry) { return !entry.second.unsynced; });
        }
        kept = kept_.emplace(std::string(agent), Kept{std::move(*db)}).first;
    }
    auto queued = queue_in(kept->second.db, messages, now);
    if (!queued) {
        kept_.erase(kept);
        return queued;
    }
    kept->second.unsynced = true;
    // The marker only tells that messages came; it waits for sync(), after
    // the listener was told.
    if (std::find(queued->begin(), queued->end(), true) != queued->end()) {
        kept->second.unmarked = true;
    }
    return queued;
}

// The commit's frames are in the WAL file, which stays (and keeps them)
// while this connection is open: a checkpoint that moves them into the
// database file syncs the WAL first. So flushing the WAL makes the commit
// durable.
Status ReceivedQueue::sync(std::string_view agent) {
    const auto kept = kept_.find(agent);
    if (kept == kept_.end()) {
        return Error(ErrorKind::other, "no connection to the spool of " + std::string(agent));
    }
    if (kept->second.unmarked) {
        set_has_messages(agent);
        kept->second.unmarked = false;
    }
    const std::filesystem::path file = spool_db_path_in(base_, agent);
    std::filesystem::path wal = file;
    wal += "-wal";
    Status flushed = platform::flush_file(wal);
    // A new connection may have made the perch, the spool or its WAL file:
    // their names are on the disk once their directories are.
    if (flushed && kept->second.unflushed_directories) {
        flushed = platform::flush_file(file.parent_path());
        if (flushed) flushed = platform::flush_file(file.parent_path().parent_path());
    }
    if (!flushed) {
        kept_.erase(kept);
        return flushed;
    }
    kept->second.unflushed_directories = false;
    kept->second.unsynced = false;
    return {};
}

// Clears the table and fills it again, so agents absent from the new list disappear. A failure at
// any step rolls back, which leaves the previous list, host and time in place.
Status store_presence(Database& db, const Presence& presence) {
    if (auto begun = db.begin_immediate(); !begun) return begun;
    Status done = [&]() -> Status {
        if (auto cleared = db.exec("DELETE FROM presence"); !cleared) return cleared;
        for (const auto& row : presence.rows) {
            // If the list names the same host and agent twice, the later row wins instead of
            // failing on the primary key.
            if (auto put = run_statement(
                    db,
                    "INSERT OR REPLACE INTO presence (host, agent, seen_at) VALUES (?1, ?2, ?3)",
                    {row.host, row.agent}, {row.seen_at});
                !put) {
                return put;
            }
        }
        // Written even when the list is empty, so load_presence can tell "no agents" from "never
        // stored".
        if (auto put = run_statement(
                db,
                "INSERT OR REPLACE INTO meta (key, value) VALUES ('host', ?1), ('fetched_at', ?2)",
                {presence.own_host, std::to_string(presence.fetched_at)});
            !put) {
            return put;
        }
        return {};
    }();
    if (!done) {
        db.rollback();
        return done;
    }
    if (auto committed = db.commit(); !committed) {
        db.rollback();
        return committed;
    }
    return {};
}

Result<std::optional<Database>> open_existing_bridge_store(const std::filesystem::path& dir) {
    if (!exists_quietly(dir / k_file)) return std::optional<Database>{};
    auto db = open_bridge_store(dir);
    if (!db) return db.error();
    return std::optional<Database>{std::move(*db)};
}

Result<std::optional<Presence>> load_presence(const std::filesystem::path& dir) {
    auto existing = open_existing_bridge_store(dir);
    if (!existing) return existing.error();
    if (!*existing) return std::optional<Presence>{};
    Database* db = &**existing;
    auto host = meta_value(*db, "host");
    if (!host) return host.error();
    auto fetched = meta_value(*db, "fetched_at");
    if (!fetched) return fetched.error();
    if (!*host || !*fetched) return std::optional<Presence>{};
    Presence presence;
    presence.own_host = **host;
    try {
        presence.fetched_at = std::stoll(**fetched);
    } catch (const std::exception&) {
        presence.fetched_at = 0;
    }
    auto stmt = db->prepare("SELECT host, agent, seen_at FROM presence ORDER BY host, agent");
    if (!stmt) return stmt.error();
    Status read = each_row(*stmt, [&presence](const sqlite::Statement& row) {
        auto row_host = row.column_text(0);
        auto agent = row.column_text(1);
        auto seen = row.column_int64(2);
        if (!row_host || !agent || !seen) return;
        presence.rows.push_back({std::move(*row_host), std::move(*agent), *seen});
    });
    if (!read) return read.error();
    return std::optional<Presence>{std::move(presence)};
}

}  // namespace vqs
