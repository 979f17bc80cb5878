// The bridge's store in the home: home/"bridge"/"bridge.db", owner-only,
// SQLite in WAL mode. It holds
// - the outbox: messages for agents on other hosts, committed by senders
//   and removed by the bridge only once the message server acknowledged them;
// - the outbox's instance id (random, made once with the file): with a row's
//   id it makes the message id that lets the server drop a second publish;
// - the presence seen last: the agents that bridges of all hosts announced,
//   and this home's bridge host name.
// Each operation that takes a directory opens its own connection, but for
// the outbox commits of the send path (see commit_to_outbox).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vqs/result.hpp>
#include "common/bridge/address.hpp"
#include "common/sqlite/sqlite.hpp"

namespace vqs {

// home/"bridge" (not created here).
std::filesystem::path bridge_dir();

// dir/"bridge.db", the directory created owner-only when missing, tables
// made, the instance id made once.
Result<sqlite::Database> open_bridge_store(const std::filesystem::path& dir);
// The same for a store that is there already; none (nothing made) when
// dir/"bridge.db" is not.
Result<std::optional<sqlite::Database>> open_existing_bridge_store(
    const std::filesystem::path& dir);

// Where the running bridge takes knocks: a loopback endpoint and the
// bridge's process. A sender that committed to the outbox connects there
// and closes, and the bridge looks at the outbox at once instead of at its
// next periodic look.
struct BridgeWake {
    std::string address;
    std::uint32_t pid = 0;
    friend bool operator==(const BridgeWake&, const BridgeWake&) = default;
};

// Commits one message for `to` to the outbox in `dir`, in two steps that
// let the bridge publish while the disk catches up (the calling thread
// keeps its connection to the store between calls):
// - commit_to_outbox() commits without waiting for the disk: the row is
//   visible to the bridge at once and survives a crash of this process,
//   not yet one of the machine. It carries the wake the bridge left in the
//   store, read after the commit (none when no bridge left one). A message
//   larger than the bridge's server takes (see recorded_max_payload) is
//   refused (ErrorKind::invalid_input, saying both sizes), nothing stored;
// - flush_outbox() returns once this thread's commits to the store in
//   `dir` are on stable storage. Only then may a sender report success.
Result<std::optional<BridgeWake>> commit_to_outbox(const RemoteAddress& to,
                                                   std::string_view from_id, std::string_view body,
                                                   const std::filesystem::path& dir);
Status flush_outbox(const std::filesystem::path& dir);
// Closes the store connection this thread keeps for those commits (the
// next commit opens one again); as close_kept_registry_connection, for a
// thread about to remove a home.
void close_kept_outbox_connection();

// The bridge's own: leaves its wake in the store, and takes it away again
// (only while it is still that process's).
Status set_bridge_wake(sqlite::Database& db, const BridgeWake& wake);
Status clear_bridge_wake(sqlite::Database& db, std::uint32_t pid);

struct OutboxRow {
    std::int64_t id = 0;
    RemoteAddress to;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    std::string message_id;  // made with the row; empty for rows made before
    friend bool operator==(const OutboxRow&, const OutboxRow&) = default;
};

// What the bridge publishes for a row: JSON {"to", "from", "body",
// "created_at"}.
std::string outbox_payload(const OutboxRow& row);
// The bytes a publish of `payload` takes, its header block (the message id
// and the stream it expects) counted generously: the server measures both
// against the largest message it takes.
std::int64_t publish_size(std::size_t payload);

// The largest message the bridge's server takes, as the bridge saw it last
// (none before a bridge ever connected). commit_to_outbox refuses a message
// beyond it: it could never be published.
Status record_max_payload(sqlite::Database& db, std::int64_t bytes);
Result<std::optional<std::int64_t>> recorded_max_payload(sqlite::Database& db);

// The oldest `limit` rows, oldest first.
Result<std::vector<OutboxRow>> list_outbox(sqlite::Database& db, std::int64_t limit);
// Moves a row the server would never take (larger than its largest
// message) out of the outbox, so that the rows behind it go on: it is kept,
// whole, in the store's table "outbox_held", in one transaction.
Status hold_outbox_row(sqlite::Database& db, std::int64_t id);
// The number of rows held that way.
Result<std::int64_t> count_outbox_held(sqlite::Database& db);
// The rows held that way for one address, oldest first.
Result<std::vector<OutboxRow>> list_outbox_held(sqlite::Database& db, const RemoteAddress& to);
// Puts the rows held for `to` back at the end of the outbox, each with its
// message id, in one transaction, and says how many: the bridge tries them
// again (a server that takes larger messages now sends them, one that does
// not sets them aside again).
Result<std::size_t> release_outbox_held(sqlite::Database& db, const RemoteAddress& to);
// Discards the rows held for `to`; how many there were.
Result<std::size_t> drop_outbox_held(sqlite::Database& db, const RemoteAddress& to);
// Removes one row (none there: success).
Status remove_outbox_row(sqlite::Database& db, std::int64_t id);
// The number of rows waiting.
Result<std::int64_t> count_outbox(sqlite::Database& db);

// The store's instance id: 16 hex digits.
Result<std::string> outbox_instance(sqlite::Database& db);
// The message id a row is published under (Nats-Msg-Id), the same for
// every publish of that row: the random id the row was committed with, 128
// bits as 32 hex digits. The server drops a second message of an id it
// has seen, whichever host sent it, so an id must be one nobody can
// foresee and no store can give twice: not even a store restored from a
// copy, whose row ids start again where the copy was taken. A row made
// before rows had their own id goes under "<instance>-<row id>".
std::string publish_message_id(std::string_view instance, const OutboxRow& row);
std::string new_message_id();
std::string outbox_message_id(std::string_view instance, std::int64_t row_id);

// Received messages go into the recipient's spool together with their
// message id: the spool database holds a table of the ids queued lately
// ("bridge_received"), written in the transaction that queues the message.
// A message that the server hands over again (after a crash between the
// commit and the server's acknowledgement) finds its id there and is not
// queued twice; one that was not committed is queued. How many ids the
// table keeps at most, and for how long:
inline constexpr std::int64_t k_inbound_record_max = 100000;
inline constexpr std::int64_t k_inbound_record_seconds = 7 * 24 * 3600;

// Queues one received message in the spool of `agent` below `base` (the
// perch and spool made when missing) unless `message_id` is recorded there
// already; an empty id is not recorded. True when the message was queued
// (the .has-messages marker is then set), false when it was there before.
Result<bool> queue_received(std::string_view agent, const std::filesystem::path& base,
                            std::string_view message_id, std::string_view from_id,
                            std::string_view body, std::int64_t now);

// queue_received for a process that queues message after message (the
// bridge's inbound side), in two steps that let the listener print while the
// disk catches up:
// - queue() commits without waiting for the disk: the row is visible to the
//   listener at once, and a crash of this process cannot take it; only a
//   crash of the whole machine before sync() can;
// - sync() returns once the commit is on stable storage. Only then may the
//   message server forget the message: lost to a machine crash before that,
//   it is offered again and queued again (printed twice, never lost).
// sync() also sets the .has-messages marker of an agent queued for since.
// Connections are kept open, one per agent (at most k_kept), which skips the
// opening of the spool and the first-write syncing a fresh connection
// brings. One is asked before every use whether its file was moved or
// deleted meanwhile, and is opened anew then; one whose use failed is closed;
// one whose commit waits for its sync() is never closed to make room.
struct ReceivedMessage {
    std::string message_id;  // empty: not recorded
    std::string from_id;
    std::string body;
};

class ReceivedQueue {
public:
    static constexpr std::size_t k_kept = 16;

    explicit ReceivedQueue(std::filesystem::path base);

    Result<bool> queue(std::string_view agent, std::string_view message_id,
                       std::string_view from_id, std::string_view body, std::int64_t now);
    // Several messages for one agent in one commit (all or none), in order:
    // for each, whether it was queued (false: its id was recorded, or came
    // earlier in `messages`).
    Result<std::vector<bool>> queue(std::string_view agent,
                                    const std::vector<ReceivedMessage>& messages, std::int64_t now);
    Status sync(std::string_view agent);

private:
    std::filesystem::path base_;
    struct Kept {
        sqlite::Database db;
        bool unsynced = false;              // committed since the last sync()
        bool unmarked = false;              // messages queued, the marker not yet set
        bool unflushed_directories = true;  // not yet flushed by a sync()
    };
    std::map<std::string, Kept, std::less<>> kept_;
};

// A received message that its agent's spool did not take, time after time
// (the spool damaged, its perch not a directory): rather than keep it at the
// server, where it would hold up the messages for every other agent behind
// it, the bridge keeps it in its store ("inbound_held") and acknowledges it,
// and tries its spool again now and then. Messages are kept in the order the
// server took them (`stream_seq`, its sequence number), whatever order the
// server offered them in again: two kept messages reach their agent in the
// order they were sent.
struct HeldReceived {
    std::int64_t id = 0;
    std::string agent;
    ReceivedMessage message;
};
Status hold_received(sqlite::Database& db, std::string_view agent, const ReceivedMessage& message,
                     std::int64_t stream_seq, std::int64_t now);
// The first kept message of each agent (at most `limit` agents), and the
// first `limit` of one agent; by stream sequence, then by when they were kept.
Result<std::vector<HeldReceived>> oldest_held_per_agent(sqlite::Database& db, std::int64_t limit);
Result<std::vector<HeldReceived>> list_held_received(sqlite::Database& db, std::string_view agent,
                                                     std::int64_t limit);
Status remove_held_received(sqlite::Database& db, std::int64_t id);

// Presence as this home's bridge saw it last.
struct PresenceRow {
    std::string host;
    std::string agent;
    std::int64_t seen_at = 0;  // when that host's bridge announced the agent
    friend bool operator==(const PresenceRow&, const PresenceRow&) = default;
};
struct Presence {
    std::string own_host;         // this home's bridge host name
    std::int64_t fetched_at = 0;  // when the list below was read from the server
    std::vector<PresenceRow> rows;
};
// Replaces the whole list in one transaction.
Status store_presence(sqlite::Database& db, const Presence& presence);
// None when no bridge has stored any yet.
Result<std::optional<Presence>> load_presence(const std::filesystem::path& dir);

}  // namespace vqs
