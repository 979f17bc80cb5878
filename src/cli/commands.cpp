// The actions behind the `wyx` subcommands.
#include "cli/commands.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/listener_id.hpp"
#include "cli/when.hpp"
#include "common/bridge/store.hpp"
#include "common/now.hpp"
#include "common/registry/registry.hpp"
#include "common/registry/send.hpp"
#include "common/spool/held.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "common/wyxery/local_time.hpp"
#include "common/wyxery/session_record.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"
#include "wyx/new_alarm/pulse_file.hpp"
#include "wyx/poll/poll.hpp"

namespace vqs::cli {

const char* const k_exit_status_help =
    "Exit status:\n"
    "  0    success; a listener stopped in order (.stop, ready removed, Ctrl-C,\n"
    "       signoff, pulse trigger, delivery with --exit-after-delivery)\n"
    "  1    a live listener already serves the id (DUPLICATE), its endpoint could\n"
    "       not be opened, or the command could not do its work (send: the\n"
    "       message went nowhere; pulse: the alarm was not planted; stop: no\n"
    "       live listener for the id, or it did not end within 10 s; alarms: the\n"
    "       pulse file does not parse, no alarm has the handle, or a short handle\n"
    "       names several)\n"
    "  2    usage error: bad arguments, an invalid listener id, (send) text\n"
    "       that is not valid UTF-8, or (alarms) a --cancel value that is no\n"
    "       handle\n"
    "  2, 42 or the child's status: a listener that handed off (deferred to its\n"
    "       wrapper, bubbled up to its parent, or waited for its successor)\n"
    "  70   unrecoverable error, reported as \"wyx: <message>\" on standard error";

namespace {

void print_error(std::string_view message) {
    std::string line = "wyx: ";
    line += escape_controls(message);
    line += '\n';
    (void)platform::write_stderr(line);
}

// Prints the problem with `id`, if any; true when the id may be used.
bool accept_id(std::string_view id) {
    const Status valid = validate_listener_id(id);
    if (!valid) print_error(valid.error().message);
    return valid.ok();
}

int write_output(std::string_view text) {
    const Status written = platform::write_stdout(text);
    if (!written) {
        print_error("cannot write to standard output: " + written.error().message);
        return k_exit_failure;
    }
    return k_exit_success;
}

// Pretty JSON that survives bodies holding invalid UTF-8 (replaced by U+FFFD).
std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// One table cell on one line, safe for a terminal: line breaks, tabs and
// other control characters shown as escapes.
std::string cell(std::string_view text) {
    return escape_controls(text);
}

// Display width in code points (UTF-8 continuation bytes do not count).
std::size_t display_width(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Columns separated by two spaces; the last column is not padded.
std::string format_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], display_width(row[i]));
        }
    }
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            out += row[i];
            if (i + 1 < row.size()) out.append(widths[i] - display_width(row[i]) + 2, ' ');
        }
        out += '\n';
    }
    return out;
}

// The due time as local time, as alarm EVENT lines show it; the epoch in
// decimal when the system cannot express the moment locally.
std::string local_text(std::int64_t epoch) {
    try {
        return format_iso_local(epoch);
    } catch (const FatalError&) {
        return std::to_string(epoch);
    }
}

std::string join_words(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += words[i];
    }
    return text;
}

// The rows of a spool as `wyx peek` and `wyx log` show them: a JSON array,
// or a table; `kind` names them when there are none.
template <typename Rows>
int print_spool_rows(std::string_view id, const Rows& rows, bool json, std::string_view kind) {
    if (!rows) {
        print_error("cannot read the spool of " + quoted_id(id) + ": " + rows.error().message);
        return k_exit_failure;
    }
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& row : *rows) {
            array.push_back({{"id", row.id},
                             {"from_id", row.from_id},
                             {"body", row.body},
                             {"created_at", row.created_at}});
        }
        return write_output(json_text(array));
    }
    if (rows->empty())
        return write_output("no " + std::string(kind) + " messages for " + quoted_id(id) + "\n");
    std::vector<std::vector<std::string>> table{{"ID", "FROM", "CREATED_AT", "BODY"}};
    for (const auto& row : *rows) {
        table.push_back({std::to_string(row.id), cell(row.from_id), std::to_string(row.created_at),
                         cell(row.body)});
    }
    return write_output(format_table(table));
}

// How much of a held text the listing shows, in code points.
constexpr std::size_t k_held_start_length = 60;

// The first `length` code points of `text`, with "..." when it goes on.
std::string start_of(std::string_view text, std::size_t length) {
    std::size_t end = 0;
    for (std::size_t points = 0; end < text.size() && points < length; ++points) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    if (end >= text.size()) return std::string(text);
    return std::string(text.substr(0, end)) + "...";
}

std::string count_text(std::size_t n, std::string_view what) {
    return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

}  // namespace

int listen(const PollOptions& options) {
    if (!accept_id(options.wyx_id)) return k_exit_usage;
    return run_poll(options);
}

int send(std::string_view to, const std::vector<std::string>& words,
         const std::optional<std::string>& from) {
    if (!accept_id(to)) return k_exit_usage;
    if (from && !accept_id(*from)) return k_exit_usage;
    const std::string text = join_words(words);
    // A listener drops a frame that is not UTF-8 while a spool would keep
    // it: refused before anything is sent, so the outcome does not depend
    // on whether the recipient listens.
    if (!is_valid_utf8(text)) {
        print_error("the message text is not valid UTF-8");
        return k_exit_usage;
    }
    const Status sent = send_to_agent(to, from.value_or(std::string()), text);
    if (!sent) {
        print_error("message to " + quoted_id(to) + " not delivered: " + sent.error().message);
        return k_exit_failure;
    }
    return k_exit_success;
}

int pulse(std::string_view id, std::string_view when, std::string_view message, bool force) {
    if (!accept_id(id)) return k_exit_usage;
    const auto epoch = parse_when(when, now_secs());
    if (!epoch) {
        print_error(epoch.error().message);
        return k_exit_usage;
    }
    const auto planted = [&]() -> Result<PlantedAlarm> {
        try {
            return plant_alarm(id, *epoch, message,
                               force ? OnDamagedFile::move_aside : OnDamagedFile::refuse);
        } catch (const FatalError& error) {
            // The home or its pulse directory cannot be made: nothing planted.
            return Error(ErrorKind::other, error.what());
        }
    }();
    if (!planted) {
        std::string problem =
            "alarm for " + quoted_id(id) + " not planted: " + planted.error().message;
        if (planted.error().kind == ErrorKind::invalid_data) {
            problem +=
                "; the file is left as it is: mend it, or plant with --force to move it aside";
        }
        print_error(problem);
        return k_exit_failure;
    }
    if (planted->damaged_moved_to) {
        print_error("the pulse file of " + quoted_id(id) +
                    " did not parse; its bytes are kept in " +
                    path_to_utf8(*planted->damaged_moved_to));
    }
    return write_output(planted->handle + "\n");
}

int peek(std::string_view id, bool json) {
    if (!accept_id(id)) return k_exit_usage;
    const auto rows = peek_undelivered(id, wyxery_dir());
    return print_spool_rows(id, rows, json, "undelivered");
}

namespace {

// Every host's agents as the bridge last stored them.
int agents_of_all_hosts(bool json) {
    const auto presence = load_presence(bridge_dir());
    if (!presence) {
        print_error("cannot read the bridge store: " + presence.error().message);
        return k_exit_failure;
    }
    if (!*presence) {
        print_error("no bridge has run in this home: no other hosts are known");
        return k_exit_failure;
    }
    const Presence& seen = **presence;
    (void)platform::write_stderr("wyx: agents as the bridge of host " + seen.own_host +
                                 " saw them at " + format_iso_local(seen.fetched_at) + "\n");
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& row : seen.rows) {
            array.push_back({{"host", row.host}, {"id", row.agent}, {"seen_at", row.seen_at}});
        }
        return write_output(json_text(array));
    }
    std::vector<std::vector<std::string>> table{{"HOST", "ID", "SEEN"}};
    for (const auto& row : seen.rows) {
        table.push_back({cell(row.host), cell(row.agent), format_iso_local(row.seen_at)});
    }
    return write_output(format_table(table));
}

}  // namespace

int bridge(BridgeOptions options) {
    options.accept_agent_id = [](std::string_view id) { return validate_listener_id(id); };
    return run_bridge(options);
}

int agents(bool json, bool all_hosts) {
    if (all_hosts) return agents_of_all_hosts(json);
    const auto rows = list_agents(wyxery_dir());
    if (!rows) {
        print_error("cannot read the agent registry: " + rows.error().message);
        return k_exit_failure;
    }
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& row : *rows) {
            nlohmann::ordered_json entry = {{"id", row.id}, {"address", row.address}};
            entry["pid"] = row.pid ? nlohmann::ordered_json(*row.pid) : nullptr;
            entry["started"] = row.started;
            entry["alive"] = row.pid && platform::process_alive(*row.pid);
            array.push_back(std::move(entry));
        }
        return write_output(json_text(array));
    }
    if (rows->empty()) return write_output("no registered agents\n");
    std::vector<std::vector<std::string>> table{{"ID", "ADDRESS", "PID", "ALIVE", "STARTED"}};
    for (const auto& row : *rows) {
        const bool alive = row.pid && platform::process_alive(*row.pid);
        table.push_back({cell(row.id), cell(row.address), row.pid ? std::to_string(*row.pid) : "-",
                         alive ? "yes" : "no", cell(row.started)});
    }
    return write_output(format_table(table));
}

namespace {

// The pid in the perch's `status` line, "STATUS:<id> pid=<pid> mode=<mode>":
// written early in start-up, before the session record may be marked busy
// and before the endpoint is registered.
std::optional<std::uint32_t> status_pid(std::string_view id) {
    const auto text = platform::read_file(status_path(id));
    if (!text) return std::nullopt;
    const std::string prefix = "STATUS:" + std::string(id) + " pid=";
    if (!text->starts_with(prefix)) return std::nullopt;
    std::uint32_t pid = 0;
    const char* first = text->data() + prefix.size();
    const char* last = text->data() + text->size();
    const auto [end, ec] = std::from_chars(first, last, pid);
    if (ec != std::errc{} || end == first || (end != last && *end != ' ')) return std::nullopt;
    return pid;
}

// The running processes that may be the id's listener: the pid of its
// session record, of its registry row and of its `status` line (the last
// one alone names a listener still printing its queued messages at start).
std::vector<std::uint32_t> listener_pids(std::string_view id) {
    std::vector<std::uint32_t> pids;
    for (const auto pid :
         {read_live_pid(perch_dir(id)), lookup_pid(id, wyxery_dir()), status_pid(id)}) {
        if (pid && platform::process_running(*pid) &&
            std::find(pids.begin(), pids.end(), *pid) == pids.end()) {
            pids.push_back(*pid);
        }
    }
    return pids;
}

}  // namespace

int stop(std::string_view id, bool wait) {
    if (!accept_id(id)) return k_exit_usage;
    std::error_code error;
    if (!std::filesystem::is_directory(perch_dir(id), error)) {
        print_error("no perch for " + quoted_id(id) + "; nothing to stop");
        return k_exit_failure;
    }
    // A `.stop` left behind would end the next listener right after it
    // starts: only a live listener gets one.
    const std::vector<std::uint32_t> pids = listener_pids(id);
    if (pids.empty()) {
        print_error("no live listener for " + quoted_id(id) + "; nothing to stop");
        return k_exit_failure;
    }
    const Status written = create_marker(stop_path(id));
    if (!written) {
        print_error("cannot create " + path_to_utf8(stop_path(id)) + ": " +
                    written.error().message);
        return k_exit_failure;
    }
    if (!wait) return k_exit_success;

    const auto running = [&pids] {
        return std::any_of(pids.begin(), pids.end(),
                           [](std::uint32_t pid) { return platform::process_running(pid); });
    };
    const auto deadline = std::chrono::steady_clock::now() + k_stop_wait;
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (running()) {
        // Still in its start-up or stuck in an iteration: the `.stop` stays,
        // and the listener ends when its loop comes to it.
        print_error("the listener for " + quoted_id(id) + " (pid " + std::to_string(pids.front()) +
                    ") did not stop within " + std::to_string(k_stop_wait.count()) +
                    " s; it will stop when it next looks for .stop");
        return k_exit_failure;
    }
    // A listener that ended before its loop saw the marker (its start-up
    // delivery with exit-after-delivery, or a failure) must not leave it to
    // the id's next listener.
    std::filesystem::remove(stop_path(id), error);
    return k_exit_success;
}

int history(std::string_view id, const std::optional<std::string>& since,
            std::optional<std::uint64_t> limit, bool json) {
    if (!accept_id(id)) return k_exit_usage;
    std::int64_t since_epoch = std::numeric_limits<std::int64_t>::min();
    if (since) {
        const auto parsed = parse_when(*since, now_secs());
        if (!parsed) {
            print_error(parsed.error().message);
            return k_exit_usage;
        }
        since_epoch = *parsed;
    }
    std::optional<std::int64_t> newest;
    if (limit) {
        newest = static_cast<std::int64_t>(
            std::min<std::uint64_t>(*limit, std::numeric_limits<std::int64_t>::max()));
    }
    const auto rows = list_delivered(id, wyxery_dir(), since_epoch, newest);
    return print_spool_rows(id, rows, json, "delivered");
}

int list_alarms(std::string_view id, bool json) {
    if (!accept_id(id)) return k_exit_usage;
    const auto path = pulse_file_path(id);
    const auto snapshot = load_pulse_file(path);
    if (snapshot.damage) {
        print_error("cannot list the alarms of " + quoted_id(id) + ": " +
                    describe_damage(path, *snapshot.damage));
        return k_exit_failure;
    }
    const auto& records = snapshot.records;
    const auto handles = alarm_handles(records);
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < records.size(); ++i) {
            array.push_back({{"n", i + 1},
                             {"epoch", records[i].epoch},
                             {"local", local_text(records[i].epoch)},
                             {"message", records[i].message},
                             {"handle", handles[i]}});
        }
        return write_output(json_text(array));
    }
    if (records.empty()) return write_output("no planted alarms for " + quoted_id(id) + "\n");
    std::vector<std::vector<std::string>> table{{"HANDLE", "LOCAL", "MESSAGE"}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        table.push_back({handles[i], local_text(records[i].epoch), cell(records[i].message)});
    }
    return write_output(format_table(table));
}

int cancel_alarm(std::string_view id, std::string_view handle) {
    if (!accept_id(id)) return k_exit_usage;
    const auto removed = vqs::cancel_alarm(id, handle);
    if (!removed) {
        print_error("cannot cancel alarm " + std::string(handle) + " of " + quoted_id(id) + ": " +
                    removed.error().message);
        return removed.error().kind == ErrorKind::invalid_input ? k_exit_usage : k_exit_failure;
    }
    return write_output("cancelled " + removed->handle + "  " + local_text(removed->record.epoch) +
                        "  " + cell(removed->record.message) + "\n");
}

int show_held(std::string_view id, bool json) {
    if (!accept_id(id)) return k_exit_usage;
    const auto rows = list_held(id, wyxery_dir());
    if (!rows) {
        print_error("cannot read the hold of " + quoted_id(id) + ": " + rows.error().message);
        return k_exit_failure;
    }
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& row : *rows) {
            array.push_back({{"id", row.id},
                             {"from_id", row.from_id},
                             {"received_at", row.received_at},
                             {"size", row.size},
                             {"start", start_of(row.body, k_held_start_length)}});
        }
        return write_output(json_text(array));
    }
    if (rows->empty()) return write_output("no held messages for " + quoted_id(id) + "\n");
    std::vector<std::vector<std::string>> table{{"ID", "FROM", "RECEIVED", "SIZE", "START"}};
    for (const auto& row : *rows) {
        table.push_back({std::to_string(row.id), row.from_id.empty() ? "-" : cell(row.from_id),
                         local_text(row.received_at), std::to_string(row.size),
                         cell(start_of(row.body, k_held_start_length))});
    }
    return write_output(format_table(table));
}

int release_held_messages(std::string_view id) {
    if (!accept_id(id)) return k_exit_usage;
    const auto released = release_held(id, wyxery_dir());
    if (!released) {
        print_error("cannot release the hold of " + quoted_id(id) + ": " +
                    released.error().message);
        return k_exit_failure;
    }
    return write_output("released " + count_text(*released, "held message") + " of " +
                        quoted_id(id) + " to its spool\n");
}

int drop_held_messages(std::string_view id) {
    if (!accept_id(id)) return k_exit_usage;
    const auto dropped = drop_held(id, wyxery_dir());
    if (!dropped) {
        print_error("cannot drop the hold of " + quoted_id(id) + ": " + dropped.error().message);
        return k_exit_failure;
    }
    return write_output("dropped " + count_text(*dropped, "held message") + " of " + quoted_id(id) +
                        "\n");
}

}  // namespace vqs::cli
