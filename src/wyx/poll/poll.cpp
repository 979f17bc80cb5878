// The poll loop: one iteration watches the pulse file, forwards file drops,
// checks the stop conditions and the handoff, waits on the endpoint, fires
// due alarms and delivers what the spool holds while the agent is idle.
#include <vqs/poll.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>

#include <vqs/send.hpp>
#include "common/now.hpp"
#include "common/registry/plugin_index.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "common/wyxery/local_time.hpp"
#include "platform/fs.hpp"
#include "support/backoff.hpp"
#include "support/exists.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"
#include "wyx/new_alarm/due.hpp"
#include "wyx/new_alarm/pulse_file_write.hpp"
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
// The listener's own sends wait only briefly for the companion's byte, so
// alarms and stop signals stay on time; a wait that runs out counts as sent.
constexpr std::chrono::milliseconds k_own_send_acknowledgement_wait{250};
constexpr std::int64_t k_max_wait_ms = 2147483647;
constexpr std::uint32_t k_default_wait_ms = 500;
constexpr std::array<const char*, 2> k_drop_kinds = {"commune", "signoff"};

// Why an orderly stop ends the loop.
enum class StopCause {
    signoff,        // a "signoff" drop was forwarded
    pulse_trigger,  // the configured pulse time came
    console_event,  // the stop flag was set
    ready_removed,  // `ready` is gone
    stop_file,      // `.stop` appeared
    delivered,      // a batch went out with exit_after_delivery
    handoff,        // a newer installed listener takes over
};

struct StopReason {
    StopReason(StopCause c, std::filesystem::path target = {})
        : cause(c), handoff_target(std::move(target)) {}
    StopCause cause;
    std::filesystem::path handoff_target;  // for StopCause::handoff
};

class Stopped;
Stopped stop(Listener& l, const StopReason& reason);

// A stopped loop's exit status. Only stop() makes one, so every way out of
// the loop passes through it.
class Stopped {
public:
    int status() const { return status_; }

private:
    friend Stopped stop(Listener& l, const StopReason& reason);
    explicit Stopped(int status) : status_(status) {}
    int status_;
};

// What an iteration step decided: go on, or the loop has stopped.
using Outcome = std::optional<Stopped>;
constexpr std::nullopt_t k_continue = std::nullopt;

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
    hold_unverified(l.endpoint, frames);  // unchecked senders: to the hold, never the agent
    (void)queue_frames(l, frames);
    l.endpoint.socket.close();
}

// After a printed batch: finish with exit_after_delivery, else mark the
// agent idle again.
Outcome end_batch(Listener& l) {
    if (l.options->exit_after_delivery) return stop(l, {StopCause::delivered});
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
// Without a usable standard output it never is: nothing can reach it.
bool idle(const Listener& l) {
    return l.output_usable && exists_quietly(l.idle_ready);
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
        // Without standard output it could not reach the agent either: left
        // unacknowledged, its sender keeps it.
        if (!l.output_usable) return false;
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
    std::vector<ReplySplit> messages;
    messages.reserve(frames.size());
    for (const auto& frame : frames) messages.push_back(split_reply_to(frame.text));
    std::vector<QueuedRow> rows;
    rows.reserve(messages.size());
    for (const auto& m : messages) rows.push_back({m.reply_to, m.body});
    if (l.spool.queue(rows)) {
        for (auto& frame : frames) acknowledge(frame);
        return false;
    }
    bool printed = false;
    std::optional<Error> failure;
    for (auto& frame : frames) printed = queue_frame(l, frame, failure) || printed;
    return printed;
}

// What a cause does before the endpoint is drained: the steps that tell
// everybody else at once that this listener is going.
void begin_stop(Listener& l, const StopReason& reason) {
    switch (reason.cause) {
        case StopCause::signoff:
            print_status_line(Glyph::cross, "STOP:" + l.id + " (signoff dropped)");
            remove_quietly(l.ready);
            break;
        case StopCause::pulse_trigger:
            clear_idle_marker(l.idle_ready);
            break;
        case StopCause::console_event:
            remove_quietly(l.ready);
            break;
        case StopCause::ready_removed:
            break;
        case StopCause::stop_file:
            consume_stop_file(l.stop);
            remove_quietly(l.ready);
            break;
        case StopCause::delivered:
        case StopCause::handoff:
            break;
    }
}

// What a cause does once the endpoint is drained and closed; the exit
// status.
int end_stop(Listener& l, const StopReason& reason, const std::string& stamp) {
    switch (reason.cause) {
        case StopCause::signoff:
            unregister_endpoint(l.endpoint);
            clean_perch(l);
            return 0;
        case StopCause::pulse_trigger:
            close_endpoint(l.endpoint);
            print_plain_stdout("PULSE_TRIGGER (" + stamp + ")\n");
            return 0;
        case StopCause::console_event:
        case StopCause::ready_removed:
        case StopCause::stop_file:
            unregister_endpoint(l.endpoint);
            print_status_line(Glyph::cross, "TERMINATED:" + l.id);
            return 0;
        case StopCause::delivered:
            close_endpoint(l.endpoint);
            return 0;
        case StopCause::handoff: {
            const int status = hand_off(l.id, reason.handoff_target, l.options->live,
                                        l.options->psyche, l.endpoint, l.ready);
            // Whatever the handoff left registered stays so: the process
            // ends now.
            l.endpoint.closed = true;
            return status;
        }
    }
    return 0;
}

// Every orderly stop, whatever its cause: the cause's first steps, then
// what senders already handed over is read and queued and the endpoint
// stops receiving (stop_receiving), then the spool closes (a listener
// taking over opens it itself) and the cause's last steps give the exit
// status.
Stopped stop(Listener& l, const StopReason& reason) {
    // The trigger's time, taken when it was seen.
    const std::string stamp =
        reason.cause == StopCause::pulse_trigger ? local_timestamp() : std::string();
    begin_stop(l, reason);
    stop_receiving(l);
    l.spool.close();
    return Stopped(end_stop(l, reason, stamp));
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
    if (snapshot.damage) {
        // Neither read as empty nor written over: the cache stays as it was.
        // A file that does not parse has its time remembered, so this says
        // it once per change. One that could not be read at all (held by
        // another program for a moment) is read again at the next
        // iteration, as a plant may lie in it, and said once per time.
        const bool unparsable = snapshot.damage->position.has_value();
        if (unparsable || l.unreadable_pulse_time != current) {
            print_warning_line(describe_damage(l.pulse_path, *snapshot.damage) +
                               "; alarms kept as they were until it parses");
        }
        if (unparsable) {
            l.remembered_mtime = snapshot.modified ? snapshot.modified : current;
        } else {
            l.unreadable_pulse_time = current;
        }
        return;
    }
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
        if (kind == "signoff") return stop(l, {StopCause::signoff});
    }
    return k_continue;
}

// 3. The configured pulse time has come.
Outcome check_pulse_trigger(Listener& l) {
    if (!l.pulse_deadline || Clock::now() < *l.pulse_deadline) return k_continue;
    return stop(l, {StopCause::pulse_trigger});
}

// 4. Print a queue that has waited 5 minutes for a busy agent. Updates
// `next_deadline`, the spool deadline to store at step 11.
Outcome check_spool_timeout(Listener& l, std::optional<Clock::time_point>& next_deadline) {
    next_deadline.reset();
    if (!l.spool_deadline || idle(l) || !l.output_usable) return k_continue;
    const auto pending = l.spool.count_ready();
    if (pending && pending.value() == 0) return k_continue;
    if (Clock::now() < *l.spool_deadline) {
        next_deadline = l.spool_deadline;
        return k_continue;
    }
    print_status_line(Glyph::check, "TIMEOUT:" + l.id + " (5m spool timeout, delivering)");
    clear_idle_marker(l.idle_ready);
    if (l.spool.take_undelivered(printing_rows(l))) return end_batch(l);
    if (l.options->exit_after_delivery) return stop(l, {StopCause::delivered});
    return k_continue;
}

// 5-7. Console event, `ready` removed, `.stop` present.
Outcome check_stop_signals(Listener& l) {
    if (l.stop_flag->load()) return stop(l, {StopCause::console_event});
    if (!exists_quietly(l.ready)) return stop(l, {StopCause::ready_removed});
    if (exists_quietly(l.stop)) return stop(l, {StopCause::stop_file});
    return k_continue;
}

// 8. A newer installed listener takes over.
Outcome check_handoff(Listener& l) {
    const auto target = handoff_available(l.plugin_index);
    if (!target) return k_continue;
    return stop(l, {StopCause::handoff, *target});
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
// after it (deferred rows too).
void deliver_spooled_first(Listener& l) {
    (void)l.spool.take_undelivered(printing_rows(l));
}

// Frames printed at once go into the spool's history after the batch: one
// commit for all of them, once every line is out and acknowledged, so the
// hop never waits for it. History only: when the write fails the messages
// were still delivered, and nothing else depends on the rows.
void record_printed(Listener& l, const std::vector<ReplySplit>& printed) {
    if (printed.empty() || l.home_watch.lost()) return;
    std::vector<QueuedRow> rows;
    rows.reserve(printed.size());
    for (const auto& message : printed) rows.push_back({message.reply_to, message.body});
    (void)l.spool.record_delivered(rows);
}

// 9. Wait on the endpoint; print the frames completed in the wait at once
// (idle) or queue them (busy). A frame is acknowledged once its line is
// written and flushed or its row committed.
Outcome wait_and_receive(Listener& l, std::optional<Clock::time_point>& next_deadline) {
    auto frames = receive_frames(l.endpoint, std::chrono::milliseconds(wait_timeout_ms(l)));
    hold_unverified(l.endpoint, frames);  // unchecked senders: to the hold, never the agent
    if (frames.empty()) return k_continue;
    if (idle(l)) {
        clear_idle_marker(l.idle_ready);
        std::size_t printed = 0;
        std::vector<ReplySplit> shown;
        shown.reserve(frames.size());
        try {
            deliver_spooled_first(l);
            for (auto& frame : frames) {
                shown.push_back(split_reply_to(frame.text));
                render_message_event(l.id, shown.back().reply_to, shown.back().body);
                acknowledge(frame);
                ++printed;
            }
        } catch (...) {
            shown.resize(printed);
            try {
                record_printed(l, shown);
            } catch (...) {
                // The failure that ends the listener is the one to pass on.
            }
            // The agent's stream failed before these messages reached it: the
            // spool keeps them (best effort) for the next listener. Only a
            // committed row is acknowledged; the others' senders keep theirs.
            // A home found replaced is not written into: its names lead to
            // another directory now, and the senders keep their messages.
            for (std::size_t i = printed; i < frames.size() && !l.home_watch.lost(); ++i) {
                const ReplySplit message = split_reply_to(frames[i].text);
                if (spool_message(l.id, message.reply_to, message.body, l.wyxery)) {
                    acknowledge(frames[i]);
                }
            }
            throw;
        }
        record_printed(l, shown);
        return end_batch(l);
    }
    if (queue_frames(l, frames) && l.options->exit_after_delivery) {
        return stop(l, {StopCause::delivered});
    }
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
Status print_alarm(Listener& l, std::string_view from_id, std::string_view body,
                   AlarmFiring& firing) {
    bool stored = false;
    bool printed = false;
    const DeliverRows<std::string> deliver = [&](const std::vector<std::string>& texts,
                                                 std::size_t& n) {
        clear_idle_marker(l.idle_ready);
        print_rows(l, texts, n);
        printed = true;  // every line, the alarm's last, was written
    };
    try {
        const auto taken = l.spool.take_after_queueing(QueuedRow{from_id, body}, deliver, stored);
        firing.printed = firing.printed || printed;
        if (taken) {
            if (!printed) set_has_messages(l.id);
            return {};
        }
        // Printed, then the commit failed: the agent has the alarm (the rows
        // printed before it stay pending while delivery from the spool is
        // paused, see KeptSpool). Firing it once more would print it at
        // every iteration while the spool refuses writes.
        if (printed) return {};
        return taken.error();
    } catch (...) {
        firing.failure = std::current_exception();
        if (stored) {
            set_has_messages(l.id);
            return {};
        }
        return Error(ErrorKind::other, "the alarm could be neither printed nor stored");
    }
}

// A fired alarm's row through the kept spool: an idle agent gets it at once
// (print_alarm), a busy one finds it queued. A write that fails leaves the
// alarm to fire at a later iteration.
Status spool_alarm(Listener& l, std::string_view from_id, std::string_view body,
                   AlarmFiring& firing) {
    // Once one alarm of the drain went out, the agent's marker is ours: the
    // alarms due with it go out in the same batch. While delivery from the
    // spool is paused the alarm is only queued.
    if (!firing.failure && !l.spool.delivery_paused() && (firing.printed || idle(l))) {
        return print_alarm(l, from_id, body, firing);
    }
    return l.spool.queue({QueuedRow{from_id, body}});
}

// 10. Fire due alarms (fire_due): printed at once for an idle agent (a
// printed batch ends here as step 11's would), queued for a busy one. The
// cache keeps what did not fire; `fired` receives what the pulse file owes,
// written back by write_back_fired after step 11.
Outcome fire_due_alarms(Listener& l, SplitDue& fired) {
    trace([&] {
        return "[POLL-DEBUG] calling drain_due_into_cache with " +
               std::to_string(l.alarm_cache.size()) + " entries\n";
    });
    AlarmFiring firing;
    fired = fire_due(l.alarm_cache, l.id, l.fire_streak,
                     [&l, &firing](std::string_view from_id, std::string_view body) {
                         return spool_alarm(l, from_id, body, firing);
                     });
    if (!fired.fired.empty()) l.alarm_cache = fired.remaining;
    if (firing.failure) std::rethrow_exception(firing.failure);
    if (firing.printed) return end_batch(l);
    return k_continue;
}

// 11. An idle agent gets what the spool holds (deferred rows left out).
// While nobody committed to the spool since its ready rows were last taken,
// the iteration ends here without looking at the agent's marker (see
// KeptSpool::quiet).
Outcome deliver_when_idle(Listener& l, const std::optional<Clock::time_point>& next_deadline) {
    l.spool_deadline = next_deadline;
    const bool quiet = l.spool.quiet();
    if (quiet && !next_deadline) return k_continue;
    if (!idle(l)) return k_continue;
    if (quiet) {
        l.spool_deadline.reset();
        return k_continue;
    }
    const auto delivered =
        l.spool.take_ready([&l](const std::vector<std::string>& texts, std::size_t& n) {
            clear_idle_marker(l.idle_ready);
            print_rows(l, texts, n);
        });
    if (!delivered) return k_continue;
    l.spool_deadline.reset();
    if (*delivered == 0) return k_continue;
    return end_batch(l);
}

// 12. The pulse file's write-back after alarms fired, once the steps that
// print them are over (or have failed): the fired alarms are in the spool
// or printed before it, so their lines do not wait for the file's
// replacement and flush, and a crash in between only fires them twice.
void write_back_fired(Listener& l, const SplitDue& fired) {
    if (fired.fired.empty()) return;
    try {
        PulseFileSnapshot written =
            write_back_after_firing(l.pulse_path, fired.remaining, fired.fired);
        l.alarm_cache = std::move(written.records);
        // Our own write-back must not count as a new plant: the time of the
        // file written, read under the pulse file's lock, so a plant landing
        // right after it still reads as a change. A file that no longer
        // parses was not written: its time stays unremembered, so the next
        // look warns about it.
        if (!written.damage) l.remembered_mtime = written.modified;
    } catch (...) {
        // Left in the file, the fired alarms fire again at a later load.
    }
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
    SplitDue fired;
    Outcome outcome;
    try {
        outcome = fire_due_alarms(l, fired);
        if (!outcome) outcome = deliver_when_idle(l, next_deadline);
    } catch (...) {
        write_back_fired(l, fired);
        throw;
    }
    write_back_fired(l, fired);
    return outcome;
}

}  // namespace

int detail::run_loop(Listener& l) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) l.working_directory = cwd;
    l.spool_deadline.reset();

    try {
        while (true) {
            if (const Outcome outcome = run_iteration(l)) return outcome->status();
        }
    } catch (const FatalError&) {
        // No one serves the id any more: `ready` goes now, the registry row
        // with the endpoint as the listener unwinds (unless the home was
        // replaced: the names then lead to another directory's files).
        if (!l.home_watch.lost()) remove_quietly(l.ready);
        throw;
    }
}

int run_poll(const PollOptions& options) {
    auto started = detail::start_listener(options);
    if (auto* status = std::get_if<int>(&started)) return *status;
    return detail::run_loop(*std::get<std::unique_ptr<Listener>>(started));
}

}  // namespace vqs
