// The poll loop: one iteration watches the pulse file, forwards file drops,
// checks the stop conditions and the handoff, waits on the endpoint, fires
// due alarms and delivers what the spool holds while the agent is idle.
#include "wyx/poll/poll.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include "common/now.hpp"
#include "common/registry/plugin_index.hpp"
#include "common/registry/send.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "common/wyxery/local_time.hpp"
#include "support/backoff.hpp"
#include "support/exists.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"
#include "wyx/new_alarm/due.hpp"
#include "wyx/poll/handoff.hpp"
#include "wyx/poll/listener.hpp"
#include "wyx/poll/render.hpp"

namespace vqs {
namespace detail {

std::int64_t clamped_interval_ms(const PollOptions& options) {
    constexpr std::uint64_t k_max_wait_ms = 2147483647;
    return static_cast<std::int64_t>(std::min(options.interval_ms, k_max_wait_ms));
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using detail::Clock;
using detail::DropStamp;
using detail::Listener;

constexpr auto k_spool_timeout = std::chrono::seconds(300);
// How often a quiet loop asks whether its kept spool file was replaced.
constexpr auto k_spool_identity_period = std::chrono::seconds(2);
// The listener's own sends wait only briefly for the companion's byte, so
// alarms and stop signals stay on time; a wait that runs out counts as sent.
constexpr std::chrono::milliseconds k_own_send_acknowledgement_wait{250};
constexpr std::int64_t k_max_wait_ms = 2147483647;
constexpr std::uint32_t k_default_wait_ms = 500;
constexpr std::string_view k_kept_spool_cache_size = "PRAGMA cache_size = -256";  // KiB
constexpr std::array<const char*, 2> k_drop_kinds = {"commune", "signoff"};

// What an iteration step decided: go on, or stop with an exit status.
using Outcome = std::optional<int>;
constexpr Outcome k_continue = std::nullopt;

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A `.stop` that its writer still holds open cannot be removed at once on
// Windows. Left behind it would stop the next listener of the id as soon as
// that one starts, so the removal is tried again for a moment.
void consume_stop_file(const fs::path& stop) {
    Backoff backoff(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    do {
        remove_quietly(stop);
    } while (exists_quietly(stop) && backoff.pause());
}

std::string optional_time_text(const std::optional<platform::FileTime>& t) {
    return t ? "Some(" + std::to_string(t->ticks) + ")" : "None";
}

// A trace line, built only when tracing is on (the idle loop passes here on
// every iteration).
template <typename Line>
void trace(Line&& line) {
    if (is_trace_enabled()) print_plain_stderr(line());
}

void clean_perch(const Listener& l) {
    for (const auto& marker : perch_marker_paths(l.id)) remove_quietly(marker);
    std::error_code ec;
    fs::directory_iterator it(inbox_dir(l.id), ec);
    if (ec) return;
    for (const auto& entry : it) {
        if (entry.path().extension() == ".msg") remove_quietly(entry.path());
    }
}

bool queue_frames(Listener& l, std::vector<ReceivedFrame>& frames);

// Every orderly stop first takes what senders already handed over: each
// connection waiting in the accept queue or open is read until its frame is
// whole or its deadline passes, and the frames go to the own spool. Then the
// listening socket closes, so a sender connecting later is refused and keeps
// its message instead of writing into a queue nobody reads.
void stop_receiving(Listener& l) {
    if (!l.endpoint.socket) return;
    auto frames = drain_endpoint(l.endpoint);
    (void)queue_frames(l, frames);
    l.endpoint.socket.close();
}

// Ends the run after a delivered batch with exit_after_delivery.
int finish(Listener& l) {
    stop_receiving(l);
    close_endpoint(l.endpoint);
    return 0;
}

// After a printed batch: finish with exit_after_delivery, else mark the
// agent idle again.
Outcome end_batch(Listener& l) {
    if (l.options->exit_after_delivery) return finish(l);
    set_idle_marker(l.idle_ready);
    return k_continue;
}

// Prints taken spool rows (reply-folded texts), counting each row as
// delivered once its line is written.
void print_rows(Listener& l, const std::vector<std::string>& texts, std::size_t& delivered) {
    for (const auto& text : texts) {
        const ReplySplit message = split_reply_to(text);
        render_message_event(l.id, message.reply_to, message.body);
        ++delivered;
    }
}

// The delivery the taking operations run: rows stay pending unless their
// lines were written.
DeliverRows<std::string> printing_rows(Listener& l) {
    return [&l](const std::vector<std::string>& texts, std::size_t& delivered) {
        print_rows(l, texts, delivered);
    };
}

// The agent is idle while its `.idle-ready` marker exists (is_idle_ready,
// through the path resolved at start-up).
bool idle(const Listener& l) {
    return exists_quietly(l.idle_ready);
}

void close_own_spool(Listener& l) {
    l.commit_watch.reset();
    l.looked_header.reset();
    l.emptied_header.reset();
    l.version_query.reset();
    l.own_spool.reset();
    l.taken_version.reset();
    l.identity_due.reset();
}

// Our own commit to the spool does not move the kept connection's
// data_version: the next idle iteration must look again.
void forget_taken(Listener& l) {
    l.taken_version.reset();
    l.looked_header.reset();
    l.emptied_header.reset();
}

// The own spool through the connection the loop keeps open, opened when
// absent; none when it cannot be opened (the callers then use the
// per-operation functions, as every other process does). A connection whose
// file was replaced or deleted from outside is dropped first: its
// data_version would never move again and its writes would reach nobody.
// The connection never holds a transaction between calls, so other
// processes' writers and checkpoints never wait for it.
sqlite::Database* own_spool(Listener& l) {
    if (l.own_spool && l.own_spool->has_moved()) close_own_spool(l);
    if (!l.own_spool) {
        detail::check_home_unchanged(l);
        auto db = open_spool(l.id, l.wyxery);
        if (!db) return nullptr;
        l.own_spool = std::move(db.value());
        // Its page cache stays small: SQLite's default (2 MiB) would fill
        // with pages each batch touches once, and a listener that lives for
        // months must not grow with its history. What the loop reads again
        // (the ends of the table and its indexes) fits.
        (void)l.own_spool->exec(k_kept_spool_cache_size);
        l.commit_watch = sqlite::CommitWatch::attach(*l.own_spool);
    }
    return &*l.own_spool;
}

// take() through `db` when there is one, else through a connection of its
// own. A kept connection whose take failed is closed, so the next use
// starts from a fresh one.
Result<std::size_t> take_own(Listener& l, sqlite::Database* db, std::string_view select,
                             const DeliverRows<std::string>& deliver) {
    if (db == nullptr) return take(l.id, l.wyxery, select, deliver);
    auto taken = take(*db, select, deliver);
    if (!taken) close_own_spool(l);
    return taken;
}

// Inserts every frame in one IMMEDIATE transaction; false (rolled back,
// nothing stored) when any step fails.
bool queue_batch(sqlite::Database& db, const std::vector<ReceivedFrame>& frames) {
    if (!db.begin_immediate()) return false;
    for (const auto& frame : frames) {
        const ReplySplit message = split_reply_to(frame.text);
        if (!insert_message(db, message.reply_to, message.body)) {
            db.rollback();
            return false;
        }
    }
    if (!db.commit()) {
        db.rollback();
        return false;
    }
    return true;
}

// Queues one frame in the own spool and acknowledges it once its row is
// committed. When the spool refuses it, the agent gets it early rather than
// never: printed at once with a warning, then acknowledged. After one
// refusal (`failure`) the later frames of the batch are printed without
// trying again: each try could wait out the busy timeout once more while
// their senders wait. True when printed.
bool queue_frame(Listener& l, ReceivedFrame& frame, std::optional<Error>& failure) {
    const ReplySplit message = split_reply_to(frame.text);
    const Status spooled =
        failure ? Status(*failure) : spool_message(l.id, message.reply_to, message.body, l.wyxery);
    if (!spooled) {
        failure = spooled.error();
        render_message_event(l.id, message.reply_to, message.body);
        print_warning_line("SPOOL_FAILED:" + l.id + " message from " +
                           (message.reply_to.empty() ? "anonymous" : message.reply_to) +
                           " printed at once: " + spooled.error().message);
    }
    acknowledge(frame);
    return !spooled;
}

// Queues the frames of one iteration in one transaction through the kept
// connection: one commit (synchronous stays FULL) for the batch instead of
// one per frame, and no open per frame. The frames are acknowledged only
// after that commit. Without the kept connection, or when the batch fails
// as a whole (rolled back: none of it is stored), each frame goes its own
// way as before. True when one of them had to be printed instead.
bool queue_frames(Listener& l, std::vector<ReceivedFrame>& frames) {
    if (frames.empty()) return false;
    if (sqlite::Database* db = own_spool(l); db != nullptr && queue_batch(*db, frames)) {
        forget_taken(l);
        set_has_messages(l.id);
        for (auto& frame : frames) acknowledge(frame);
        return false;
    }
    bool printed = false;
    std::optional<Error> failure;
    for (auto& frame : frames) printed = queue_frame(l, frame, failure) || printed;
    return printed;
}

int terminated(Listener& l) {
    print_status_line(Glyph::cross, "TERMINATED:" + l.id);
    return 0;
}

// 1. Reload the alarm cache when the pulse file's last-write time changed.
void watch_pulse_file(Listener& l) {
    const auto current = platform::last_write_time(l.pulse_path);
    if (current == l.remembered_mtime) return;
    trace([&] {
        return "[POLL-DEBUG] mtime changed: " + optional_time_text(l.remembered_mtime) + " -> " +
               optional_time_text(current) + "\n";
    });
    PulseFileSnapshot snapshot = load_pulse_file(l.pulse_path);
    l.alarm_cache = std::move(snapshot.records);
    trace([&] {
        return "[POLL-DEBUG] loaded " + std::to_string(l.alarm_cache.size()) +
               " entries from pulse file\n";
    });
    l.remembered_mtime = snapshot.modified ? snapshot.modified : current;
}

// 2. Forward "commune" and "signoff" drops to the companion listener.
Outcome forward_file_drops(Listener& l) {
    if (!l.working_directory) return k_continue;
    std::vector<std::pair<std::string, std::string>> drops;
    std::optional<DropStamp> pending_stamp;
    if (l.drop_files.empty()) {
        for (const char* kind : k_drop_kinds) {
            l.drop_files.push_back(*l.working_directory / ".claude" /
                                   path_from_utf8(l.id + "-" + kind + ".md"));
        }
    }
    for (std::size_t k = 0; k < k_drop_kinds.size(); ++k) {
        const char* kind = k_drop_kinds[k];
        const fs::path& dropped = l.drop_files[k];
        if (!l.drop_guard.admits(l.id, kind, dropped)) {
            if (std::string_view(kind) == "commune") l.commune_forwarded.reset();
            continue;
        }
        if (std::string_view(kind) == "commune") {
            // Forwarded once per change of the file: size and last-write
            // time, read before it is sent.
            std::error_code size_ec;
            const auto size = fs::file_size(dropped, size_ec);
            const DropStamp stamp{size_ec ? 0 : size, platform::last_write_time(dropped)};
            if (l.commune_forwarded == stamp) continue;
            pending_stamp = stamp;
        }
        std::error_code ec;
        fs::path absolute = fs::canonical(dropped, ec);
        if (ec) absolute = dropped;
        drops.emplace_back(kind, normalize_path(absolute));
    }
    for (const auto& [kind, path_text] : drops) {
        const Status sent =
            send_to_agent(l.id + "-psyche", l.id, file_drop_event(kind, path_text, l.id),
                          k_own_send_acknowledgement_wait);
        // Sent nowhere: tried again at the next iteration.
        if (kind == "commune" && sent) l.commune_forwarded = pending_stamp;
        if (kind == "signoff") {
            print_status_line(Glyph::cross, "STOP:" + l.id + " (signoff dropped)");
            remove_quietly(l.ready);
            stop_receiving(l);
            unregister_endpoint(l.endpoint);
            clean_perch(l);
            return 0;
        }
    }
    return k_continue;
}

// 3. The configured pulse time has come.
Outcome check_pulse_trigger(Listener& l) {
    if (!l.pulse_deadline || Clock::now() < *l.pulse_deadline) return k_continue;
    const std::string stamp = local_timestamp();
    clear_idle_marker(l.idle_ready);
    stop_receiving(l);
    close_endpoint(l.endpoint);
    print_plain_stdout("PULSE_TRIGGER (" + stamp + ")\n");
    return 0;
}

// 4. Print a queue that has waited 5 minutes for a busy agent. Updates
// `next_deadline`, the spool deadline to store at step 11.
Outcome check_spool_timeout(Listener& l, std::optional<Clock::time_point>& next_deadline) {
    next_deadline.reset();
    if (!l.spool_deadline || idle(l)) return k_continue;
    sqlite::Database* db = own_spool(l);
    const auto pending = db != nullptr ? count_ready(*db) : count_ready(l.id, l.wyxery);
    if (pending && pending.value() == 0) return k_continue;
    if (Clock::now() < *l.spool_deadline) {
        next_deadline = l.spool_deadline;
        return k_continue;
    }
    print_status_line(Glyph::check, "TIMEOUT:" + l.id + " (5m spool timeout, delivering)");
    clear_idle_marker(l.idle_ready);
    if (take_own(l, own_spool(l), k_select_undelivered, printing_rows(l))) return end_batch(l);
    if (l.options->exit_after_delivery) return finish(l);
    return k_continue;
}

// 5-7. Console event, `ready` removed, `.stop` present.
Outcome check_stop_signals(Listener& l) {
    if (l.stop_flag->load()) {
        remove_quietly(l.ready);
        stop_receiving(l);
        unregister_endpoint(l.endpoint);
        return terminated(l);
    }
    if (!exists_quietly(l.ready)) {
        stop_receiving(l);
        unregister_endpoint(l.endpoint);
        return terminated(l);
    }
    if (exists_quietly(l.stop)) {
        consume_stop_file(l.stop);
        remove_quietly(l.ready);
        stop_receiving(l);
        unregister_endpoint(l.endpoint);
        return terminated(l);
    }
    return k_continue;
}

// 8. A newer installed listener takes over.
Outcome check_handoff(Listener& l) {
    const auto target = handoff_available(l.plugin_index);
    if (!target) return k_continue;
    stop_receiving(l);
    // The new listener opens the spool itself; this process's connection
    // must not outlive its part.
    close_own_spool(l);
    const int status =
        hand_off(l.id, *target, l.options->live, l.options->psyche, l.endpoint, l.ready);
    // Whatever the handoff left registered stays so: the process ends now.
    l.endpoint.closed = true;
    return status;
}

// The wait of step 9: the interval, shortened to the moment the next cached
// alarm's due second begins. That moment comes from the sub-second clock and
// is rounded up to whole milliseconds, so the wait ends in the due second,
// never before it: an alarm fires within a millisecond or so of its second
// instead of up to a whole second late.
int wait_timeout_ms(const Listener& l) {
    const auto next_epoch = next_due_epoch(l.alarm_cache);
    // The time left is read before `now`, so `now` + left is not earlier
    // than the due moment.
    const auto left = next_epoch ? std::optional(until_second(*next_epoch)) : std::nullopt;
    const auto now = Clock::now();
    auto wake = now + std::chrono::milliseconds(detail::clamped_interval_ms(*l.options));
    if (left) wake = std::min(wake, now + std::chrono::ceil<std::chrono::milliseconds>(*left));
    if (is_trace_enabled()) {
        const auto since =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        print_plain_stderr(
            "[POLL-DEBUG] deadline: next_epoch=" +
            (next_epoch ? "Some(" + std::to_string(*next_epoch) + ")" : std::string("None")) +
            ", now=Instant { nanos: " + std::to_string(since.count()) + " }\n");
    }
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    const std::int64_t cap = l.endpoint.wait_ms != 0 ? l.endpoint.wait_ms : k_default_wait_ms;
    return static_cast<int>(std::clamp<std::int64_t>(std::min(remaining, cap), 0, k_max_wait_ms));
}

// What the spool holds goes to an idle agent before frames that arrive
// after it (deferred rows too). A take that finds nothing commits nothing,
// so the header read before it stays current until someone commits: until
// then the next frames need no take at all.
void deliver_spooled_first(Listener& l) {
    sqlite::Database* db = own_spool(l);
    std::optional<sqlite::CommitWatch::Header> header;
    if (db != nullptr && l.commit_watch) header = l.commit_watch->header();
    if (header && header == l.emptied_header) return;
    const auto taken = take_own(l, db, k_select_undelivered, printing_rows(l));
    if (taken && *taken == 0 && header) {
        l.emptied_header = header;
    } else {
        l.emptied_header.reset();
    }
}

// 9. Wait on the endpoint; print the frames completed in the wait at once
// (idle) or queue them (busy). A frame is acknowledged once its line is
// written and flushed or its row committed.
Outcome wait_and_receive(Listener& l, std::optional<Clock::time_point>& next_deadline) {
    auto frames = receive_frames(l.endpoint, std::chrono::milliseconds(wait_timeout_ms(l)));
    if (frames.empty()) return k_continue;
    if (idle(l)) {
        clear_idle_marker(l.idle_ready);
        std::size_t printed = 0;
        try {
            deliver_spooled_first(l);
            for (auto& frame : frames) {
                const ReplySplit message = split_reply_to(frame.text);
                render_message_event(l.id, message.reply_to, message.body);
                acknowledge(frame);
                ++printed;
            }
        } catch (...) {
            // The agent's stream failed before these messages reached it: the
            // spool keeps them (best effort) for the next listener. Only a
            // committed row is acknowledged; the others' senders keep theirs.
            for (std::size_t i = printed; i < frames.size(); ++i) {
                const ReplySplit message = split_reply_to(frames[i].text);
                if (spool_message(l.id, message.reply_to, message.body, l.wyxery)) {
                    acknowledge(frames[i]);
                }
            }
            throw;
        }
        return end_batch(l);
    }
    if (queue_frames(l, frames) && l.options->exit_after_delivery) return finish(l);
    if (!next_deadline) next_deadline = Clock::now() + k_spool_timeout;
    return k_continue;
}

// What the alarms of one drain did to the agent's stream: printed (the
// batch ends as step 11's would), or failed (the failure ends the listener
// once the drain is over; the alarms after it are only queued).
struct AlarmFiring {
    bool printed = false;
    std::exception_ptr failure;
};

// A fired alarm for an idle agent: its row goes into the take that prints
// it, after the rows queued before it, and is committed with their marks.
// So the line does not wait for a commit's flush of its own, and until that
// commit the alarm is still in the pulse file (a crash fires it again).
Status print_alarm(Listener& l, sqlite::Database& db, std::string_view from_id,
                   std::string_view body, AlarmFiring& firing) {
    bool stored = false;
    bool printed = false;
    const DeliverRows<std::string> deliver = [&](const std::vector<std::string>& texts,
                                                 std::size_t& n) {
        clear_idle_marker(l.idle_ready);
        print_rows(l, texts, n);
        printed = true;  // every line, the alarm's last, was written
    };
    try {
        const auto taken =
            take_after_queueing(db, k_select_ready, QueuedRow{from_id, body}, deliver, stored);
        // Our own commit does not move data_version: the next look must take.
        forget_taken(l);
        firing.printed = firing.printed || printed;
        if (taken) {
            if (!printed) set_has_messages(l.id);
            return {};
        }
        close_own_spool(l);
        // Printed, then the commit failed: the agent has the alarm (the rows
        // printed before it stay pending and come again). Firing it once more
        // would print it at every iteration while the spool refuses writes.
        if (printed) return {};
        return taken.error();
    } catch (...) {
        forget_taken(l);
        firing.failure = std::current_exception();
        if (stored) {
            set_has_messages(l.id);
            return {};
        }
        return Error(ErrorKind::other, "the alarm could be neither printed nor stored");
    }
}

// A fired alarm's row through the kept connection: no open per alarm, so
// the alarm reaches the spool (and the agent) sooner; an idle agent gets it
// at once (print_alarm). Without the kept connection it goes the
// per-operation way; a write that fails closes the connection (the next
// one starts fresh) and leaves the alarm to fire at a later iteration.
Status spool_alarm(Listener& l, std::string_view from_id, std::string_view body,
                   AlarmFiring& firing) {
    sqlite::Database* db = own_spool(l);
    if (db == nullptr) return spool_message(l.id, from_id, body, l.wyxery);
    // Once one alarm of the drain went out, the agent's marker is ours: the
    // alarms due with it go out in the same batch.
    if (!firing.failure && (firing.printed || idle(l))) {
        return print_alarm(l, *db, from_id, body, firing);
    }
    Status inserted = insert_message(*db, from_id, body);
    if (!inserted) {
        close_own_spool(l);
        return inserted;
    }
    // Our own commit does not move data_version: the next look must take.
    forget_taken(l);
    set_has_messages(l.id);
    return {};
}

// The pulse file's write-back after alarms fired, run once the step that
// prints them is over (or has failed): the fired alarms are committed to
// the spool before it, so their lines do not wait for the file's
// replacement and flush, and a crash in between only fires them twice.
class AlarmWriteBack {
public:
    explicit AlarmWriteBack(Listener& l) : l_(l) {}
    AlarmWriteBack(const AlarmWriteBack&) = delete;
    AlarmWriteBack& operator=(const AlarmWriteBack&) = delete;
    ~AlarmWriteBack() {
        if (pending_.fired.empty()) return;
        try {
            PulseFileSnapshot written =
                write_back_after_firing(l_.pulse_path, pending_.remaining, pending_.fired);
            l_.alarm_cache = std::move(written.records);
            // Our own write-back must not count as a new plant: the time of
            // the file written, read under the pulse file's lock, so a plant
            // landing right after it still reads as a change.
            l_.remembered_mtime = written.modified;
        } catch (...) {
            // Left in the file, the fired alarms fire again at a later load.
        }
    }

    // Filled by the drain when alarms fired; the write-back is owed then.
    DeferredWriteBack* pending() { return &pending_; }

private:
    Listener& l_;
    DeferredWriteBack pending_;
};

// 10. Fire due alarms into the own spool, printing them at once for an idle
// agent (a printed batch ends here as step 11's would); the pulse file is
// written back by `write_back` after step 11.
Outcome fire_due_alarms(Listener& l, AlarmWriteBack& write_back) {
    trace([&] {
        return "[POLL-DEBUG] calling drain_due_into_cache with " +
               std::to_string(l.alarm_cache.size()) + " entries\n";
    });
    AlarmFiring firing;
    const AlarmSpoolWrite write = [&l, &firing](std::string_view from_id, std::string_view body) {
        return spool_alarm(l, from_id, body, firing);
    };
    (void)drain_due_into_cache(l.alarm_cache, l.id, l.pulse_path, nullptr, &l.fire_streak, &write,
                               write_back.pending());
    if (firing.failure) std::rethrow_exception(firing.failure);
    if (firing.printed) return end_batch(l);
    return k_continue;
}

// True when nothing was committed to the spool since the last look that
// took its ready rows: the kept connection's WAL-index header has not moved
// (memory only). Then there is nothing to deliver, idle agent or busy, and
// the quiet iteration ends without looking at the agent's marker. Whether
// the file under the connection was replaced from outside is asked here
// only once per `k_spool_identity_period`: a replaced spool is noticed a
// little later, while every use that reads or writes rows still asks first
// (own_spool).
bool quiet_since_look(Listener& l) {
    if (!l.own_spool || !l.commit_watch || !l.taken_version) return false;
    const auto now = Clock::now();
    if (!l.identity_due || now >= *l.identity_due) {
        if (l.own_spool->has_moved()) {
            close_own_spool(l);
            return false;
        }
        l.identity_due = now + k_spool_identity_period;
    }
    const auto header = l.commit_watch->header();
    return header && header == l.looked_header;
}

// 11. An idle agent gets what the spool holds (deferred rows left out).
// While nobody committed to the spool since its ready rows were last taken
// through the kept connection, a take would succeed with nothing: the
// iteration skips it. It first compares the WAL-index header with the one
// read before the last look (memory only); only when that moved does it ask
// SQLite for data_version, and only when that moved does it take.
Outcome deliver_when_idle(Listener& l, const std::optional<Clock::time_point>& next_deadline) {
    l.spool_deadline = next_deadline;
    const bool quiet = quiet_since_look(l);
    if (quiet && !next_deadline) return k_continue;
    if (!idle(l)) return k_continue;
    if (quiet) {
        l.spool_deadline.reset();
        return k_continue;
    }
    sqlite::Database* db = own_spool(l);
    std::optional<sqlite::CommitWatch::Header> header;
    std::optional<std::int64_t> version;
    if (db != nullptr) {
        // Read before data_version, and that before the take: a commit
        // landing after either read moves what the next iteration compares.
        if (l.commit_watch) header = l.commit_watch->header();
        if (!l.version_query) {
            if (auto prepared = prepare_data_version(*db)) l.version_query = std::move(*prepared);
        }
        if (l.version_query) {
            if (auto read = data_version(*l.version_query)) version = *read;
        }
    }
    if (version && version == l.taken_version) {
        l.looked_header = header;
        l.spool_deadline.reset();
        return k_continue;
    }
    const auto delivered = take_own(l, db, k_select_ready,
                                    [&l](const std::vector<std::string>& texts, std::size_t& n) {
                                        clear_idle_marker(l.idle_ready);
                                        print_rows(l, texts, n);
                                    });
    if (!delivered) return k_continue;
    l.taken_version = version;
    // The take's own commit moves the header: the next iteration asks
    // data_version once more and then remembers the header it finds.
    l.looked_header = header;
    l.spool_deadline.reset();
    if (*delivered == 0) return k_continue;
    return end_batch(l);
}

Outcome run_iteration(Listener& l) {
    detail::check_home_unchanged(l);
    watch_pulse_file(l);
    if (auto o = forward_file_drops(l)) return o;
    if (auto o = check_pulse_trigger(l)) return o;
    std::optional<Clock::time_point> next_deadline;
    if (auto o = check_spool_timeout(l, next_deadline)) return o;
    if (auto o = check_stop_signals(l)) return o;
    if (auto o = check_handoff(l)) return o;
    if (auto o = wait_and_receive(l, next_deadline)) return o;
    AlarmWriteBack write_back(l);
    if (auto o = fire_due_alarms(l, write_back)) return o;
    return deliver_when_idle(l, next_deadline);
}

}  // namespace

int run_poll(const PollOptions& options) {
    auto started = detail::start_listener(options);
    if (auto* status = std::get_if<int>(&started)) return *status;
    Listener& l = *std::get<std::unique_ptr<Listener>>(started);

    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) l.working_directory = cwd;
    l.spool_deadline.reset();

    try {
        while (true) {
            if (const Outcome outcome = run_iteration(l)) {
                close_own_spool(l);
                return *outcome;
            }
        }
    } catch (const FatalError&) {
        // No one serves the id any more: `ready` goes now, the registry row
        // with the endpoint as the listener unwinds (unless the home was
        // replaced: the names then lead to another directory's files).
        if (!l.home_watch.lost()) remove_quietly(l.ready);
        close_own_spool(l);
        throw;
    }
}

}  // namespace vqs
