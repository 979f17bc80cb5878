// The listener's own spool through one connection it keeps open between
// loop iterations: the connection, its prepared data_version query, what the
// last look at the spool remembered, and the check that the file under the
// connection is still the spool's file. Every other process opens the spool
// per operation (spool.hpp); this object is the listener's only way in.
//
// What a look remembers lets a quiet iteration skip SQLite: nothing was
// committed since the last take of the ready rows. The object's own writes
// commit too, without moving data_version for its own connection, so each
// write method forgets what the last look remembered itself: no caller has
// to.
//
// A connection that cannot be opened (or whose use failed and was closed) is
// replaced by the per-operation functions until the next open succeeds.
// The connection never holds a transaction between calls, so other
// processes' writers and checkpoints never wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vqs/result.hpp>
#include "common/spool/spool.hpp"
#include "common/sqlite/sqlite.hpp"
#include "platform/fs.hpp"

namespace vqs {

class KeptSpool {
public:
    // What the spool tells its owner, once per streak: the spool cannot be
    // opened or read (damaged), or it takes no writes and delivery from it
    // is paused; and the end of such a streak.
    enum class Trouble { unreadable, paused, recovered };
    using Report = std::function<void(Trouble, const Error&)>;
    // Called before every open of the spool by its path (it may throw to
    // keep the file from being opened: the owner's check that the path
    // still leads to its own directory).
    using BeforeOpen = std::function<void()>;
    // Called with every newly opened connection, before its first use.
    using OnOpen = std::function<void(sqlite::Database&)>;

    KeptSpool() = default;
    KeptSpool(std::string id, std::filesystem::path base, Report report = {},
              BeforeOpen before_open = {}, OnOpen on_open = {});
    KeptSpool(KeptSpool&&) = default;
    KeptSpool& operator=(KeptSpool&&) = default;

    // True when nothing was committed to the spool since the last
    // take_ready found its rows taken: the WAL-index header has not moved
    // (memory only). Whether the file was replaced from outside is asked
    // here once per 2 s; every read or write asks first.
    bool quiet();

    // The ready rows (deferred left out) to `deliver`, inside the taking
    // transaction (see take in spool.hpp). Takes nothing when data_version
    // shows that no other connection committed since the last take and this
    // object wrote nothing since. While delivery is paused (see below) it
    // delivers nothing.
    Result<std::size_t> take_ready(const DeliverRows<std::string>& deliver);

    // Every pending row, deferred ones too. Takes nothing when the last
    // such take found none and nothing was committed since.
    Result<std::size_t> take_undelivered(const DeliverRows<std::string>& deliver);

    // The start-up drain: every pending row with its sender and time,
    // through a connection of its own.
    Result<std::size_t> drain_undelivered(const DeliverRows<DrainedMessage>& deliver);

    // Inserts the rows in one IMMEDIATE transaction (all or none) and sets
    // the `.has-messages` marker.
    Status queue(const std::vector<QueuedRow>& rows);

    // Inserts `row` and takes the ready rows after it in one transaction
    // (take_after_queueing in spool.hpp): `stored` tells whether the row is
    // in the spool. Needs the kept connection: fails without it.
    Result<std::size_t> take_after_queueing(const QueuedRow& row,
                                            const DeliverRows<std::string>& deliver, bool& stored);

    Result<std::int64_t> count_ready();

    // Keeps `rows`, printed at once without waiting in the spool, as
    // delivered history (record_delivered in spool.hpp), through the kept
    // connection only. Pending rows do not change, so a look that found
    // nothing to take stays valid across this write when no one else
    // committed before it.
    Status record_delivered(const std::vector<QueuedRow>& rows);

    // Delivery from the spool stopped after a take whose commit failed: the
    // rows it printed stay pending, and taking them again on every
    // iteration would print them every time. Each later take first tries
    // to commit those rows' marks again, and delivers nothing until that
    // write succeeds.
    bool delivery_paused() const { return paused_.has_value(); }

    // Closes the connection (a handoff, the end of the run); the next use
    // opens it again.
    void close();

private:
    sqlite::Database* connection();
    // After the object's own commit: the next look must take.
    void forget_look();
    // Closes a connection whose file was replaced or deleted from outside.
    void drop_moved();
    void fail(const Error& error);
    void succeed();
    void pause(const Error& error, std::vector<std::int64_t> printed);
    bool resume();
    Result<std::size_t> take_with(std::string_view select, const DeliverRows<std::string>& deliver);

    std::string id_;
    std::filesystem::path base_;
    Report report_;
    BeforeOpen before_open_;
    OnOpen on_open_;

    std::optional<sqlite::Database> db_;
    // Declared after the connection: finalized before it closes.
    std::optional<sqlite::Statement> version_query_;
    std::optional<sqlite::CommitWatch> watch_;
    // data_version when the ready rows were last taken.
    std::optional<std::int64_t> taken_version_;
    // The header read before the last look that found nothing new.
    std::optional<sqlite::CommitWatch::Header> looked_header_;
    // The header read before a take that found no pending row at all.
    std::optional<sqlite::CommitWatch::Header> emptied_header_;
    std::optional<std::chrono::steady_clock::time_point> identity_due_;

    // Set while the spool cannot be opened or read.
    std::optional<Error> unreadable_;
    // Set while the marks of printed rows could not be committed.
    struct Paused {
        Error error;
        std::vector<std::int64_t> printed;
        // The file those rows are in: their ids mean other rows, or none,
        // in a file made anew at the path.
        std::optional<platform::FileIdentity> file;
    };
    std::optional<Paused> paused_;
};

}  // namespace vqs
