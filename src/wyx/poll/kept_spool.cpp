// The listener's kept spool connection and what its looks remember.
#include "wyx/poll/kept_spool.hpp"

#include <string>
#include <utility>

#include "common/wyxery/home.hpp"
#include "platform/fs.hpp"

namespace vqs {
namespace {

using Clock = std::chrono::steady_clock;

// How often a quiet loop asks whether its kept spool file was replaced.
constexpr auto k_identity_period = std::chrono::seconds(2);
// Its page cache stays small: SQLite's default (2 MiB) would fill with pages
// each batch touches once, and a listener that lives for months must not
// grow with its history. What the loop reads again (the ends of the table
// and its indexes) fits.
constexpr std::string_view k_cache_size = "PRAGMA cache_size = -256";  // KiB

}  // namespace

KeptSpool::KeptSpool(std::string id, std::filesystem::path base, Report report,
                     BeforeOpen before_open, OnOpen on_open)
    : id_(std::move(id)),
      base_(std::move(base)),
      report_(std::move(report)),
      before_open_(std::move(before_open)),
      on_open_(std::move(on_open)) {}

void KeptSpool::close() {
    watch_.reset();
    looked_header_.reset();
    emptied_header_.reset();
    version_query_.reset();
    db_.reset();
    taken_version_.reset();
    identity_due_.reset();
}

void KeptSpool::forget_look() {
    taken_version_.reset();
    looked_header_.reset();
    emptied_header_.reset();
}

// A connection whose file was replaced or deleted from outside is dropped
// first: its data_version would never move again and its writes would
// reach nobody.
sqlite::Database* KeptSpool::connection() {
    if (db_ && db_->has_moved()) drop_moved();
    if (!db_) {
        if (before_open_) before_open_();
        auto db = open_spool(id_, base_);
        if (!db) {
            fail(db.error());
            return nullptr;
        }
        db_ = std::move(db.value());
        (void)db_->exec(k_cache_size);
        if (on_open_) on_open_(*db_);
        watch_ = sqlite::CommitWatch::attach(*db_);
    }
    return &*db_;
}

// The rows a paused delivery owes marks to are rows of the file that is
// gone: their ids mean other rows, or none, in the file now at the path.
void KeptSpool::drop_moved() {
    paused_.reset();
    close();
}

void KeptSpool::fail(const Error& error) {
    if (error.kind != ErrorKind::invalid_data && db_) return;
    if (!unreadable_ && report_) report_(Trouble::unreadable, error);
    unreadable_ = error;
}

void KeptSpool::succeed() {
    if (!unreadable_) return;
    unreadable_.reset();
    if (report_) report_(Trouble::recovered, Error(ErrorKind::other, "the spool is readable"));
}

void KeptSpool::pause(const Error& error, std::vector<std::int64_t> printed) {
    if (printed.empty()) return;
    if (!paused_ && report_) report_(Trouble::paused, error);
    std::optional<platform::FileIdentity> file;
    if (auto identity = platform::file_identity(spool_db_path_in(base_, id_))) file = *identity;
    paused_ = Paused{error, std::move(printed), file};
}

// A paused delivery resumes once the marks of the rows it printed commit:
// they were delivered, so they do not come again.
bool KeptSpool::resume() {
    if (!paused_) return true;
    sqlite::Database* db = connection();
    if (db == nullptr) return false;
    if (!paused_) return true;  // the connection found its file replaced
    if (const auto now = platform::file_identity(spool_db_path_in(base_, id_));
        !now || !paused_->file || *now != *paused_->file) {
        paused_.reset();
        return true;
    }
    if (auto marked = mark_delivered(*db, paused_->printed); !marked) {
        paused_->error = marked.error();
        return false;
    }
    // That commit is our own: the next look must take.
    forget_look();
    paused_.reset();
    if (report_) report_(Trouble::recovered, Error(ErrorKind::other, "the spool takes writes"));
    return true;
}

bool KeptSpool::quiet() {
    if (!db_ || !watch_ || !taken_version_ || paused_) return false;
    const auto now = Clock::now();
    if (!identity_due_ || now >= *identity_due_) {
        if (db_->has_moved()) {
            drop_moved();
            return false;
        }
        identity_due_ = now + k_identity_period;
    }
    const auto header = watch_->header();
    return header && header == looked_header_;
}

// take() through the kept connection when there is one, else through a
// connection of its own. A kept connection whose take failed is closed, so
// the next use starts from a fresh one; a take that failed after its rows
// were delivered pauses delivery.
Result<std::size_t> KeptSpool::take_with(std::string_view select,
                                         const DeliverRows<std::string>& deliver) {
    sqlite::Database* db = connection();
    if (db == nullptr) return take(id_, base_, select, deliver);
    std::vector<std::int64_t> unmarked;
    auto taken = take(*db, select, deliver, unmarked);
    if (taken) {
        succeed();
        return taken;
    }
    pause(taken.error(), std::move(unmarked));
    fail(taken.error());
    close();
    return taken;
}

Result<std::size_t> KeptSpool::take_ready(const DeliverRows<std::string>& deliver) {
    if (!resume()) return paused_->error;
    sqlite::Database* db = connection();
    std::optional<sqlite::CommitWatch::Header> header;
    std::optional<std::int64_t> version;
    if (db != nullptr) {
        // Read before data_version, and that before the take: a commit
        // landing after either read moves what the next look compares.
        if (watch_) header = watch_->header();
        if (!version_query_) {
            if (auto prepared = prepare_data_version(*db)) version_query_ = std::move(*prepared);
        }
        if (version_query_) {
            if (auto read = data_version(*version_query_)) version = *read;
        }
    }
    if (version && version == taken_version_) {
        looked_header_ = header;
        return std::size_t{0};
    }
    auto taken = take_with(k_select_ready, deliver);
    if (!taken) return taken;
    taken_version_ = version;
    // The take's own commit moves the header: the next look asks
    // data_version once more and then remembers the header it finds.
    looked_header_ = header;
    return taken;
}

// A take that finds nothing commits nothing, so the header read before it
// stays current until someone commits: until then there is nothing to take.
Result<std::size_t> KeptSpool::take_undelivered(const DeliverRows<std::string>& deliver) {
    if (!resume()) return paused_->error;
    sqlite::Database* db = connection();
    std::optional<sqlite::CommitWatch::Header> header;
    if (db != nullptr && watch_) header = watch_->header();
    if (header && header == emptied_header_) return std::size_t{0};
    emptied_header_.reset();
    auto taken = take_with(k_select_undelivered, deliver);
    if (taken && *taken == 0) emptied_header_ = header;
    return taken;
}

// At start-up, through a connection of its own that closes at once: the
// kept one is opened by the loop's first look, after the endpoint and the
// registry have made and freed theirs, so what it holds for the rest of the
// run sits above them. Nothing was printed before, so a failed commit here
// only means the rows come again at the next look.
Result<std::size_t> KeptSpool::drain_undelivered(const DeliverRows<DrainedMessage>& deliver) {
    auto taken = vqs::drain_undelivered(id_, base_, deliver);
    if (taken) {
        succeed();
        return taken;
    }
    if (!unreadable_ && report_) report_(Trouble::unreadable, taken.error());
    unreadable_ = taken.error();
    return taken;
}

Status KeptSpool::queue(const std::vector<QueuedRow>& rows) {
    if (rows.empty()) return {};
    sqlite::Database* db = connection();
    if (db == nullptr) return *unreadable_;
    Status stored = db->begin_immediate();
    for (std::size_t i = 0; stored && i < rows.size(); ++i) {
        stored = insert_message(*db, rows[i].from_id, rows[i].body);
    }
    if (stored) stored = db->commit();
    if (!stored) {
        db->rollback();
        fail(stored.error());
        close();
        return stored;
    }
    forget_look();
    succeed();
    set_has_messages(id_);
    return {};
}

Result<std::size_t> KeptSpool::take_after_queueing(const QueuedRow& row,
                                                   const DeliverRows<std::string>& deliver,
                                                   bool& stored) {
    stored = false;
    if (!resume()) return paused_->error;
    sqlite::Database* db = connection();
    if (db == nullptr) return *unreadable_;
    std::vector<std::int64_t> unmarked;
    Result<std::size_t> taken = Error(ErrorKind::other, "not taken");
    try {
        taken = vqs::take_after_queueing(*db, k_select_ready, row, deliver, stored, unmarked);
    } catch (...) {
        forget_look();
        throw;
    }
    forget_look();
    if (taken) return taken;
    pause(taken.error(), std::move(unmarked));
    fail(taken.error());
    close();
    return taken;
}

// The write adds only delivered rows. Between its BEGIN IMMEDIATE and its
// commit it holds the write lock, so when the WAL-index header read under
// that lock is still the one a look remembered, nobody committed since that
// look, and the header after the commit differs from it by this write
// alone: the look is carried over to it. Otherwise the look is left as it
// is, and the next one reads the spool again.
//
// Its commit does not wait for the disk (synchronous NORMAL for this one
// transaction): the rows become durable with the spool's next synchronous
// commit or checkpoint, and until then only a power cut could take them,
// which loses the record of messages already delivered, never a message.
// So neither this iteration nor the next message waits for a flush.
Status KeptSpool::record_delivered(const std::vector<QueuedRow>& rows) {
    if (rows.empty()) return {};
    if (paused_) return paused_->error;
    sqlite::Database* db = connection();
    if (db == nullptr) return *unreadable_;
    const std::optional<std::int64_t> synchronous = [db]() -> std::optional<std::int64_t> {
        auto query = db->prepare("PRAGMA synchronous");
        if (!query) return std::nullopt;
        auto step = query->step();
        if (!step || *step != sqlite::StepResult::row) return std::nullopt;
        return query->column_int64(0);
    }();
    if (synchronous) (void)db->exec("PRAGMA synchronous = NORMAL");
    Status recorded = db->begin_immediate();
    std::optional<sqlite::CommitWatch::Header> before;
    if (recorded && watch_) before = watch_->header();
    if (recorded) recorded = insert_delivered(*db, rows);
    if (recorded) recorded = db->commit();
    if (!recorded) db->rollback();
    if (synchronous) (void)db->exec("PRAGMA synchronous = " + std::to_string(*synchronous));
    if (!recorded) {
        fail(recorded.error());
        close();
        return recorded;
    }
    const auto after = watch_ ? watch_->header() : std::nullopt;
    if (before && before == looked_header_) looked_header_ = after;
    if (before && before == emptied_header_) emptied_header_ = after;
    return {};
}

Result<std::int64_t> KeptSpool::count_ready() {
    sqlite::Database* db = connection();
    return db != nullptr ? vqs::count_ready(*db) : vqs::count_ready(id_, base_);
}

}  // namespace vqs
