// Listener start-up: duplicate check, perch, session record, start-up
// delivery, endpoint, idle marker and the start-up alarm scan.
#include <algorithm>
#include <set>
#include <string>
#include <system_error>

#include <vqs/send.hpp>
#include <vqs/version.hpp>
#include "common/registry/registry.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "common/wyxery/project.hpp"
#include "common/wyxery/session_record.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/exists.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"
#include "wyx/new_alarm/due.hpp"
#include "wyx/new_alarm/pulse_file_write.hpp"
#include "wyx/poll/handoff.hpp"
#include "wyx/poll/listener.hpp"
#include "wyx/poll/render.hpp"

namespace vqs::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k_max_pulse_after_secs = 100ull * 365 * 24 * 3600;

std::optional<std::string> current_directory_text() {
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    return normalize_path(cwd);
}

// True when a live listener other than this process owns the perch. While
// its agent works its session record names no pid ("BUSY"), so the registry
// is asked too: a row of another live process whose endpoint answers, as
// this user's, is a listener serving the id.
std::optional<std::uint32_t> live_duplicate(const Listener& l, std::uint32_t self) {
    if (l.options->force || is_handoff_child()) return std::nullopt;
    if (exists_quietly(l.info)) {
        const auto pid = read_live_pid(l.perch);
        if (pid && *pid != self && platform::process_alive(*pid)) return pid;
    }
    const auto row = lookup_agent(l.id, l.wyxery);
    if (row && row->pid && *row->pid != self && platform::process_alive(*row->pid) &&
        endpoint_answers(row->address)) {
        return row->pid;
    }
    return std::nullopt;
}

void delete_inbox_messages(const fs::path& inbox) {
    std::error_code ec;
    fs::directory_iterator it(inbox, ec);
    if (ec) return;
    for (const auto& entry : it) {
        // Only an extension of exactly "msg": "c.MSG" and a bare ".msg" stay.
        if (entry.path().extension() == ".msg") {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
}

void initialise_perch(const Listener& l) {
    if (!l.options->force && exists_quietly(l.ready)) return;
    const fs::path inbox = inbox_dir(l.id);
    if (auto made = create_home_directories(inbox); !made) {
        throw FatalError("Failed to create perch/inbox", made.error().message);
    }
    std::error_code ignored;
    fs::remove(l.ready, ignored);
    delete_inbox_messages(inbox);
    if (auto written = create_marker(l.ready); !written) {
        throw FatalError("Failed to create ready file", written.error().message);
    }
    print_status_line(Glyph::check, "READY:" + l.id + " (" + k_version_text + ")");
}

std::string choose_session_id(const PollOptions& options) {
    if (options.session_id) return *options.session_id;
    if (auto from_env = platform::get_env("WYX_SESSION_ID")) return *from_env;
    return generate_session_id();
}

SessionState choose_state(const Listener& l, std::optional<std::string>& cwd) {
    if (l.options->psyche) return SessionState::psyche;
    bool live = l.options->live;
    if (!live) {
        const auto previous = read_info_json(l.info);
        live = previous && previous->state == SessionState::live;
    }
    if (!live) return SessionState::listener;
    cwd = current_directory_text();
    return SessionState::live;
}

void write_session_record(const Listener& l, std::uint32_t self) {
    std::optional<std::string> cwd;
    const SessionState state = choose_state(l, cwd);
    const InfoJson record = build_info_json(
        l.id, l.options->mode, self, choose_session_id(*l.options), state, find_parent_pid(), cwd);
    if (auto written = write_info_json(record, l.info); !written) {
        const bool serialize = written.error().kind == ErrorKind::serialize;
        throw FatalError(serialize ? "Failed to serialize info.json" : "Failed to write info.json",
                         written.error().message);
    }
}

void register_stop_flag(Listener& l) {
    auto flag = std::make_unique<std::atomic<bool>>(false);
    if (platform::register_console_stop(*flag)) {
        // The handler keeps a reference for the rest of the process's life.
        l.stop_flag = flag.release();
    } else {
        // Only the process's first listener reacts to console events; this
        // one keeps a flag that nothing sets.
        l.unregistered_stop_flag = std::move(flag);
        l.stop_flag = l.unregistered_stop_flag.get();
    }
}

std::string joined_senders(const std::vector<DrainedMessage>& rows) {
    std::set<std::string> senders;
    for (const auto& row : rows) {
        if (!row.from_id.empty()) senders.insert(row.from_id);
    }
    if (senders.empty()) return "anonymous";
    std::string text;
    for (const auto& s : senders) {
        if (!text.empty()) text += ", ";
        text += s;
    }
    return text;
}

// What the kept spool reports, once per streak, on standard error.
KeptSpool::Report spool_trouble_report(const std::string& id) {
    return [id](KeptSpool::Trouble trouble, const Error& error) {
        switch (trouble) {
            case KeptSpool::Trouble::unreadable:
                print_warning_line("SPOOL_UNREADABLE:" + id +
                                   " the spool cannot be read; its queued messages cannot be "
                                   "delivered: " +
                                   error.message);
                break;
            case KeptSpool::Trouble::paused:
                print_warning_line(
                    "SPOOL_PAUSED:" + id +
                    " delivery from the spool paused until it takes writes: " + error.message);
                break;
            case KeptSpool::Trouble::recovered:
                print_status_line(Glyph::check, "SPOOL:" + id + " " + error.message);
                break;
        }
    };
}

// Prints what the spool already holds. True when anything was printed.
// A row counts as delivered once its line is written.
bool deliver_spooled_at_start(Listener& l) {
    const auto delivered = l.spool.drain_undelivered(
        [&l](const std::vector<DrainedMessage>& rows, std::size_t& printed) {
            mark_session_busy(l.info);
            clear_idle_marker(l.idle_ready);
            if (rows.size() >= 2) {
                print_status_line(Glyph::check,
                                  "DRAIN:" + std::to_string(rows.size()) +
                                      " queued messages (senders: " + joined_senders(rows) + ")");
            }
            for (const auto& row : rows) {
                render_message_event(l.id, row.from_id, row.body);
                ++printed;
            }
        });
    return delivered && *delivered > 0;
}

void scan_due_alarms(Listener& l) {
    const PulseFileSnapshot snapshot = load_pulse_file(l.pulse_path);
    if (snapshot.damage) {
        // Not read as empty, not written over: nothing fires from it until
        // it parses again (a new last-write time brings it to the loop).
        print_warning_line(describe_damage(l.pulse_path, *snapshot.damage) +
                           "; no alarm fires from it until it parses");
        // One that could not be read at all is read again by the loop.
        if (snapshot.damage->position) {
            l.remembered_mtime = snapshot.modified;
        } else {
            l.unreadable_pulse_time = snapshot.modified;
        }
        return;
    }
    // Fired as the loop fires them (fire_due), into the spool: the loop's
    // first iteration prints them to an idle agent.
    SplitDue split = fire_due(snapshot.records, l.id, l.fire_streak,
                              [&l](std::string_view from_id, std::string_view body) {
                                  return l.spool.queue({QueuedRow{from_id, body}});
                              });
    if (split.fired.empty()) {
        l.alarm_cache = std::move(split.remaining);
        // The time read together with the content: a plant landing after
        // the read must still differ from it and be loaded by the loop.
        l.remembered_mtime = snapshot.modified;
        return;
    }
    // The time of the file as written back, read under the pulse file's
    // lock, so that a plant landing right afterwards still reads as a change.
    PulseFileSnapshot written = write_back_after_firing(l.pulse_path, split.remaining, split.fired);
    l.alarm_cache = std::move(written.records);
    // Damaged since the load: not written; the loop's next look warns.
    l.remembered_mtime = written.modified && !written.damage ? written.modified : snapshot.modified;
}

// The start-up steps after the duplicate check; an exit status when the
// listener stops before its loop.
std::optional<int> prepare_listener(Listener& l, const PollOptions& options, std::uint32_t self) {
    // Held from before the registration on: the registering connection is
    // then not the registry's last one, so its close leaves the log in place
    // instead of checkpointing and deleting it (and flushing twice more).
    // Opened before READY: a home the store cannot open (a path longer than
    // SQLite takes, say) fails here rather than after READY.
    auto held = open_registry(l.wyxery);
    if (!held) {
        throw FatalError("Failed to open the registry",
                         path_to_utf8(registry_db_path_in(l.wyxery)) + ": " + held.error().message);
    }
    l.registry_held = std::move(held.value());
    initialise_perch(l);
    write_session_record(l, self);
    record_project_history(l.id, project_identities());
    register_stop_flag(l);
    (void)replace_home_file(status_path(l.id), "STATUS:" + l.id + " pid=" + std::to_string(self) +
                                                   " mode=" + options.mode);

    if (!l.output_usable) {
        print_warning_line("NO_STDOUT:" + l.id +
                           " standard output is closed or invalid; messages are queued, not "
                           "printed");
    } else if (deliver_spooled_at_start(l) && options.exit_after_delivery) {
        return 0;
    }

    auto endpoint = start_endpoint(l.id, std::chrono::milliseconds(clamped_interval_ms(options)));
    if (!endpoint) {
        print_warning_line("Failed to bind: " + endpoint.error().message);
        return 1;
    }
    l.endpoint = std::move(endpoint.value());
    // A sender that found no endpoint while the spool was drained above
    // queued its message there: drained once more now that senders reach
    // this listener, instead of waiting for the loop's first look.
    if (l.output_usable && deliver_spooled_at_start(l) && options.exit_after_delivery) return 0;
    set_idle_marker(l.idle_ready);

    if (options.pulse_after_secs) {
        // Far-future values are capped so the deadline stays representable.
        const auto secs =
            std::min<std::uint64_t>(*options.pulse_after_secs, k_max_pulse_after_secs);
        l.pulse_deadline = Clock::now() + std::chrono::seconds(static_cast<std::int64_t>(secs));
    }
    l.pulse_path = pulse_file_path(l.id);
    scan_due_alarms(l);
    l.home_watch.record(l.wyxery.parent_path(), l.perch);
    return std::nullopt;
}

}  // namespace

std::variant<int, std::unique_ptr<Listener>> start_listener(const PollOptions& options) {
    auto l = std::make_unique<Listener>();
    l->options = &options;
    l->id = options.wyx_id;
    l->wyxery = wyxery_dir();
    l->perch = perch_dir(l->id);
    l->ready = ready_path(l->id);
    l->idle_ready = idle_ready_path(l->id);
    l->stop = stop_path(l->id);
    l->info = info_json_path(l->id);
    // Before the spool is opened by its path again, the path must still lead
    // to the perch the listener started with.
    l->spool = KeptSpool(l->id, l->wyxery, spool_trouble_report(l->id), [raw = l.get()] {
        if (raw->home_watch.recorded()) detail::check_home_unchanged(*raw);
    });
    l->output_usable = platform::standard_output_usable();
    const std::uint32_t self = platform::current_pid();

    if (const auto other = live_duplicate(*l, self)) {
        print_warning_line("DUPLICATE:" + l->id + " already has an active listener (pid " +
                           std::to_string(*other) + ")");
        return 1;
    }

    try {
        if (const auto status = prepare_listener(*l, options, self)) return *status;
    } catch (const FatalError&) {
        // The perch must not claim a listener that never came up; an opened
        // endpoint unregisters itself as `l` goes.
        std::error_code ignored;
        fs::remove(l->ready, ignored);
        throw;
    }
    return l;
}

}  // namespace vqs::detail
