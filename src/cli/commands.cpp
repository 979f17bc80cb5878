// The actions behind the `wyx` subcommands.
#include "cli/commands.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include <vqs/poll.hpp>
#include <vqs/pulse_file.hpp>
#include <vqs/send.hpp>
#include "cli/known.hpp"
#include "cli/listener_id.hpp"
#include "cli/when.hpp"
#include "common/bridge/address.hpp"
#include "common/bridge/store.hpp"
#include "common/colour.hpp"
#include "common/now.hpp"
#include "common/registry/frame.hpp"
#include "common/registry/registry.hpp"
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

namespace vqs::cli {

// Nothing ties this text to the k_exit constants the actions below return, so a new status or a
// changed meaning has to be carried over here by hand.
const char* const k_exit_status_help =
    "Exit status:\n"
    "  0    success, also when a reading command found nothing for the id;\n"
    "       a listener stopped in order (.stop, ready removed, Ctrl-C,\n"
    "       signoff, pulse trigger, delivery with --exit-after-delivery)\n"
    "  1    the command could not do its work: a live listener already serves\n"
    "       the id (DUPLICATE) or its endpoint could not be opened; send: the\n"
    "       message went nowhere; pulse: the alarm was not planted; stop: no\n"
    "       live listener, or it did not end within 10 s; alarms: a pulse file\n"
    "       that does not parse, no alarm or several with the handle; a spool,\n"
    "       hold or registry that cannot be read\n"
    "  2    usage error: unknown command or option, bad arguments or <when>,\n"
    "       an invalid listener id, a message body that is not UTF-8, too big,\n"
    "       missing or given twice, a --cancel value that is no handle\n"
    "  2, 42 or the child's status: a listener that handed off (deferred to its\n"
    "       wrapper, bubbled up to its parent, or waited for its successor)\n"
    "  70   unrecoverable: the home cannot be made or is not safe to use, and\n"
    "       other system failures (\"wyx: <message>\" on standard error)\n"
    "  141  standard output was closed by its reader (as by head); ends quietly";

namespace {

// The message is escaped before the line break is added, so a control character inside an id, path
// or system message cannot act on the terminal, while the final '\n' stays a real one. A failed
// write is ignored: the caller's exit status carries the failure.
void print_error(std::string_view message) {
    std::string line = "wyx: ";
    line += escape_controls(message);
    line += '\n';
    (void)platform::write_stderr(line);
}

// Prints the problem with `id`, if any; true when the id may be used.
bool accept_id(std::string_view id) {
    // Actions that take an id call this before the id becomes part of a path or reaches a store.
    // The problem is already printed when it returns false, so callers only return k_exit_usage.
    const Status valid = validate_listener_id(id);
    if (!valid) print_error(valid.error().message);
    return valid.ok();
}

// A note for people on standard error; a closed stream is no reason to fail.
void print_note(std::string_view text) {
    (void)platform::write_stderr(std::string(text) + "\n");
}

// `text` in the colour `code` (an SGR number) when the command's standard
// error may show colour.
std::string coloured(std::string_view text, std::string_view code) {
    // The question is asked for standard error alone, because the notes go there; redirecting
    // standard output does not change the colours.
    if (!colour_wanted(ColourUse::command_output, platform::StandardStream::error)) {
        return std::string(text);
    }
    // coloured("queued", "33") gives ESC[33m, the word, then ESC[0m. Without the closing reset the
    // rest of the terminal's text would keep the colour.
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

// The note for an id the home has never seen; true when that is the case.
bool say_if_unknown(std::string_view id, const IdTraces& traces) {
    // Callers return success after a true result: an id never seen is an empty answer, not an
    // error. The note goes to standard error, so with --json standard output still holds a plain
    // "[]".
    if (traces.seen()) return false;
    print_note("wyx: " + quoted_id(id) +
               " is not known here: no listener has run for it and it has no messages or "
               "alarms (nothing created)");
    return true;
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
        // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80. For "é" (C3
        // A9) the first byte masks to C0 and counts, the second to 80 and does not: width 1.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Columns separated by two spaces; the last column is not padded.
std::string format_table(const std::vector<std::vector<std::string>>& rows) {
    // Two passes: padding a cell needs the widest cell of its column, which is known only after
    // every row has been measured.
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // The list of widths grows to the longest row and never shrinks, so rows may differ in
        // length.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], display_width(row[i]));
        }
    }
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            out += row[i];
            // In a column 5 wide, "ab" gets 5 - 2 + 2 = 5 spaces. The subtraction cannot wrap
            // below zero, because the first pass made the width at least that of each cell in the
            // column.
            if (i + 1 < row.size()) out.append(widths[i] - display_width(row[i]) + 2, ' ');
        }
        out += '\n';
    }
    return out;
}

// The due time as local time, as alarm EVENT lines show it; the epoch in
// decimal when the system cannot express the moment locally.
std::string local_text(std::int64_t epoch) {
    return local_time_or_epoch(epoch);
}

// The rows of a spool as `wyx peek` and `wyx log` show them: a JSON array,
// or a table; `kind` names them when there are none.
template <typename Rows>
int print_spool_rows(std::string_view id, const Rows& rows, bool json, std::string_view kind) {
    // `rows` is a Result, so callers may pass a failed read straight on; peek and history then
    // report it in the same words and with the same status.
    if (!rows) {
        print_error("cannot read the spool of " + quoted_id(id) + ": " + rows.error().message);
        return k_exit_failure;
    }
    // Tested before the empty case, so that a script reading JSON gets an array even when there
    // are no rows, and never the sentence meant for people.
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

// 1 gives "1 held message"; 0 and 2 give "0 held messages" and "2 held messages". The plural is a
// bare "s", so `what` must be a phrase that takes one.
std::string count_text(std::size_t n, std::string_view what) {
    return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

}  // namespace

// Actions end by returning this result, so a listing that could not be written does not count as a
// success.
int write_output(std::string_view text) {
    const Status written = platform::write_stdout(text);
    if (!written) {
        // The reader left early, as in `wyx log bob | head`: no message is printed, only the
        // status tells.
        if (written.error().kind == ErrorKind::broken_pipe) return k_exit_closed_pipe;
        print_error("cannot write to standard output: " + written.error().message);
        return k_exit_failure;
    }
    return k_exit_success;
}

// One space goes between words, none at either end. An empty word still gets its separators: "a",
// "" and "b" give "a", two spaces, "b".
std::string join_words(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += words[i];
    }
    return text;
}

// The id is checked here so that a bad one ends with the usage status; after that the exit status
// is whatever run_poll returns.
int listen(const PollOptions& options) {
    if (!accept_id(options.wyx_id)) return k_exit_usage;
    return run_poll(options);
}

namespace {

// Drops one final line break ("\n" or "\r\n"), as a shell does with a
// command's output: `echo hi | wyx send bob` sends "hi".
std::string without_final_line_break(std::string text) {
    // The order matters: "hi\r\n" loses '\n' first, which brings '\r' to the end. One break at
    // most is removed, so "hi\n\n" becomes "hi\n".
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    return text;
}

// The body of a message, or the usage error's text.
Result<std::string> message_body(const SendRequest& request) {
    // A dash means standard input only as the sole word; `wyx send bob - x` sends the text "- x".
    const bool from_stdin = request.words.size() == 1 && request.words.front() == "-";
    // --file is looked at first and allows no words beside it, not even "-", so there is never a
    // question of which source wins.
    if (request.file) {
        if (!request.words.empty()) {
            return Error(ErrorKind::invalid_input,
                         "give the message as words, as - (standard input) or with --file, "
                         "not several");
        }
        const std::filesystem::path path = path_from_utf8(*request.file);
        std::error_code error;
        // The size is asked before reading, so that an oversized file is refused without being
        // loaded. If it cannot be had, the check is skipped and the read below decides. The limit
        // here is on the raw file; send() measures the whole frame again.
        const auto size = std::filesystem::file_size(path, error);
        if (!error && size > k_max_frame_bytes) {
            return Error(ErrorKind::invalid_input,
                         "the message in " + *request.file + " is " + std::to_string(size) +
                             " bytes; one message may be at most " +
                             std::to_string(k_max_frame_bytes) + " bytes");
        }
        auto text = platform::read_file(path);
        // A file that cannot be read is reported as invalid input; send() answers any error from
        // here with the usage status.
        if (!text) return Error(ErrorKind::invalid_input, text.error().message);
        return without_final_line_break(std::move(*text));
    }
    // With no words the text comes from standard input, but not from a terminal, where the command
    // would seem to hang while it waits for typing. An explicit "-" asks for just that and is
    // allowed.
    if (from_stdin || request.words.empty()) {
        if (!from_stdin && platform::is_terminal(platform::StandardStream::input)) {
            return Error(ErrorKind::invalid_input,
                         "no message text: give it as words, as - to read standard input, or "
                         "with --file PATH");
        }
        auto text = platform::read_stdin(k_max_frame_bytes);
        if (!text) return Error(ErrorKind::invalid_input, text.error().message);
        // Empty input is refused only when nobody asked for standard input, as in a script whose
        // input is /dev/null. With "-" an empty message is taken as meant. The test sees the text
        // before its final line break is dropped, so a lone "\n" passes and gives an empty body.
        if (text->empty() && !from_stdin) {
            return Error(ErrorKind::invalid_input,
                         "no message text: standard input was empty (give the text as words, "
                         "as -, or with --file PATH)");
        }
        return without_final_line_break(std::move(*text));
    }
    return join_words(request.words);
}

}  // namespace

// Ids, body, encoding and size are all settled before send_message is called, so a usage error
// means that nothing was sent or stored.
int send(const SendRequest& request) {
    const std::string_view to = request.to;
    if (!accept_id(to)) return k_exit_usage;
    if (request.from && !accept_id(*request.from)) return k_exit_usage;
    const auto body = message_body(request);
    if (!body) {
        print_error(body.error().message);
        return k_exit_usage;
    }
    const std::string& text = *body;
    // A listener drops a frame that is not UTF-8 while a spool would keep
    // it: refused before anything is sent, so the outcome does not depend
    // on whether the recipient listens.
    if (!is_valid_utf8(text)) {
        print_error("the message text is not valid UTF-8");
        return k_exit_usage;
    }
    // message_body limits only the text, but the limit applies to the frame with its sender line.
    // A text of exactly k_max_frame_bytes passes there and is refused here as soon as the framing
    // adds one byte.
    const std::size_t frame_size = frame_text(request.from.value_or(""), text).size();
    if (frame_size > k_max_frame_bytes) {
        print_error("the message is too big: " + std::to_string(frame_size) +
                    " bytes with its sender line; one message may be at most " +
                    std::to_string(k_max_frame_bytes) + " bytes");
        return k_exit_usage;
    }
    // The result has three states: an error, an empty optional for a local id, and an address. An
    // error counts as not remote, which affects nothing but the warning below.
    const auto remote = parse_address(to);
    const bool is_remote = remote && remote->has_value();
    // An agent on another host leaves no traces here, so the warning would be wrong for it. The
    // traces are read before sending, because a queued message gives the id a spool and would make
    // it look known. The warning does not stop the send.
    if (!request.quiet && !is_remote && !id_traces(to).seen()) {
        print_note("wyx: " + coloured("warning:", "33") + " " + quoted_id(to) +
                   " has never been seen here (no listener has run for it, no spool, no "
                   "alarms); check the name");
    }
    const auto sent = send_message(to, request.from.value_or(std::string()), text);
    if (!sent) {
        print_error("message to " + quoted_id(to) + " not delivered: " + sent.error().message);
        return k_exit_failure;
    }
    // The outcome goes to standard output as one line of JSON, with --quiet too: that option
    // silences only the notes and the warning on standard error.
    if (request.json) {
        const nlohmann::ordered_json outcome = {{"to", request.to},
                                                {"outcome", send_outcome_name(*sent)}};
        return write_output(
            outcome.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    }
    if (!request.quiet) {
        // All three outcomes end in success; a queued message is not a failure. There is no
        // default case, so a new outcome prints no note until it gets a case here.
        switch (*sent) {
            case SendOutcome::delivered:
                print_note(coloured("delivered", "32") + " to " + quoted_id(to));
                break;
            case SendOutcome::queued:
                print_note(coloured("queued", "33") + " for " + quoted_id(to) +
                           " (no listener answered; its spool keeps the message for the next "
                           "listener)");
                break;
            case SendOutcome::forwarded:
                print_note(coloured("forwarded", "32") + " to " + quoted_id(to) +
                           " (in this home's bridge outbox; wyx bridge carries it to that host)");
                break;
        }
    }
    return k_exit_success;
}

int pulse(std::string_view id, std::string_view when, std::string_view message, bool force,
          bool allow_past) {
    if (!accept_id(id)) return k_exit_usage;
    // The time is read once, so that both readings of a relative <when> below refer to the same
    // moment.
    const std::int64_t now = now_secs();
    const auto epoch = parse_when(when, now, WhenOptions{WhenUse::due, allow_past});
    if (!epoch) {
        std::string problem = epoch.error().message;
        // The second reading differs only in allowing the past. It succeeds just when the past was
        // the sole obstacle, so a malformed <when> fails twice and gets no hint about
        // --allow-past.
        if (!allow_past && parse_when(when, now, WhenOptions{WhenUse::due, true})) {
            problem += "; --allow-past plants it anyway (a running listener fires it at once)";
        }
        print_error(problem);
        return k_exit_usage;
    }
    // The optional is empty when a FatalError was thrown; otherwise it holds plant_alarm's own
    // result. That keeps three endings apart: unrecoverable, an ordinary failure, and a planted
    // alarm.
    const auto planted = [&]() -> std::optional<Result<PlantedAlarm>> {
        try {
            return plant_alarm(id, *epoch, message,
                               force ? OnDamagedFile::move_aside : OnDamagedFile::refuse);
        } catch (const FatalError& error) {
            // The home or its pulse directory cannot be made: nothing
            // planted, and the status every command gives for that.
            print_error("alarm for " + quoted_id(id) + " not planted: " + error.what());
            return std::nullopt;
        }
    }();
    if (!planted) return k_exit_unrecoverable;
    if (!*planted) {
        std::string problem =
            "alarm for " + quoted_id(id) + " not planted: " + (*planted).error().message;
        // Of the failures, only a pulse file that does not parse can be helped with --force, so
        // the hint is added for that kind alone.
        if ((*planted).error().kind == ErrorKind::invalid_data) {
            problem +=
                "; the file is left as it is: mend it, or plant with --force to move it aside";
        }
        print_error(problem);
        return k_exit_failure;
    }
    // Here the alarm is planted and the command succeeds; the moved file is only reported, on
    // standard error, so that standard output holds nothing but the handle.
    if ((*planted)->damaged_moved_to) {
        print_error("the pulse file of " + quoted_id(id) +
                    " did not parse; its bytes are kept in " +
                    path_to_utf8(*(*planted)->damaged_moved_to));
    }
    // The handle stands alone on its line, so a script can capture it and hand it to cancel_alarm
    // later.
    return write_output((*planted)->handle + "\n");
}

int peek(std::string_view id, bool json) {
    if (!accept_id(id)) return k_exit_usage;
    const IdTraces traces = id_traces(id);
    // For an id never seen the listing is empty but the status is success. Without --json nothing
    // is written to standard output.
    if (say_if_unknown(id, traces)) return json ? write_output("[]\n") : k_exit_success;
    // No spool yet: nothing undelivered, and none is made by looking.
    const auto rows = traces.spool ? peek_undelivered(id, wyxery_dir())
                                   : Result<std::vector<SpoolMessage>>(std::vector<SpoolMessage>{});
    return print_spool_rows(id, rows, json, "undelivered");
}

namespace {

// Every host's agents as the bridge last stored them.
int agents_of_all_hosts(bool json) {
    // Nothing is asked of other hosts here: the rows are what the bridge wrote to its store, and
    // they may be out of date by the time they are shown.
    const auto presence = load_presence(bridge_dir());
    if (!presence) {
        print_error("cannot read the bridge store: " + presence.error().message);
        return k_exit_failure;
    }
    // No stored presence differs from a presence without rows: it fails, with --json too, and
    // prints no array, so a caller cannot take it for "no agents anywhere".
    if (!*presence) {
        print_error("no bridge has run in this home: no other hosts are known");
        return k_exit_failure;
    }
    // The first star opens the Result, the second the optional; both were checked above. The time
    // of the snapshot goes to standard error, which leaves the JSON on standard output whole.
    const Presence& seen = **presence;
    (void)platform::write_stderr("wyx: agents as the bridge of host " + seen.own_host +
                                 " saw them at " + format_iso_local(seen.fetched_at) + "\n");
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& row : seen.rows) {
            // JSON keeps seen_at as stored, for programs to compute with; the table below shows it
            // as local time.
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

BridgeOptions bridge_options(BridgeOptions given) {
    // Any check already in `given` is replaced. The launcher passes only command_line to
    // wyx-bridge, so this function object does not reach the process that runs there.
    given.accept_agent_id = [](std::string_view id) { return validate_listener_id(id); };
    return given;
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
            // The pid is optional: a row without one has null here and "-" in the table, so the
            // key is present in every object.
            entry["pid"] = row.pid ? nlohmann::ordered_json(*row.pid) : nullptr;
            entry["started"] = row.started;
            // Liveness is asked row by row at the time of printing. A row whose listener has died
            // is still listed, with alive false.
            entry["alive"] = agent_alive(row);
            array.push_back(std::move(entry));
        }
        return write_output(json_text(array));
    }
    if (rows->empty()) return write_output("no registered agents\n");
    std::vector<std::vector<std::string>> table{{"ID", "ADDRESS", "PID", "ALIVE", "STARTED"}};
    for (const auto& row : *rows) {
        const bool alive = agent_alive(row);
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
    // The id is part of the prefix, so a line written for another id does not match. From
    // "STATUS:bob pid=412 mode=x" the parse starts at "412" and stops at the space: 412.
    const std::string prefix = "STATUS:" + std::string(id) + " pid=";
    if (!text->starts_with(prefix)) return std::nullopt;
    std::uint32_t pid = 0;
    const char* first = text->data() + prefix.size();
    const char* last = text->data() + text->size();
    const auto [end, ec] = std::from_chars(first, last, pid);
    // The digits must reach the end of the text or a space, so "412x" is refused rather than read
    // as 412. A number too large for 32 bits comes back as an error in `ec`.
    if (ec != std::errc{} || end == first || (end != last && *end != ' ')) return std::nullopt;
    return pid;
}

// The running processes that may be the id's listener: the pid of its
// session record, of its registry row and of its `status` line (the last
// one alone names a listener still printing its queued messages at start).
std::vector<std::uint32_t> listener_pids(std::string_view id) {
    std::vector<std::uint32_t> pids;
    // The order counts: stop() names the first pid found in its message, so the session record
    // goes before the registry, and the `status` line comes last.
    for (const auto pid :
         {read_live_pid(perch_dir(id)), lookup_pid(id, wyxery_dir()), status_pid(id)}) {
        // A pid left by a process that has ended is dropped, and so is one already found: 412 in
        // both the session record and the registry gives a single entry.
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
    // Looked for without making the home: a stop for a mistyped id leaves nothing.
    if (!id_traces(id).perch || !std::filesystem::is_directory(perch_dir(id), error)) {
        print_error("no perch for " + quoted_id(id) + "; nothing to stop");
        return k_exit_failure;
    }
    // A `.stop` left behind would end the next listener right after it
    // starts: only a live listener gets one.
    const std::vector<std::uint32_t> pids = listener_pids(id);
    // The pids are gathered before the marker is written; with none running, the command fails and
    // leaves no file.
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
    // Without waiting, success means only that the marker was written, not that the listener has
    // ended.
    if (!wait) return k_exit_success;

    // It watches the pids gathered before the marker was made, and all of them must end. A
    // listener that starts for the id in the meantime does not prolong the wait.
    const auto running = [&pids] {
        return std::any_of(pids.begin(), pids.end(),
                           [](std::uint32_t pid) { return platform::process_running(pid); });
    };
    // The steady clock is not moved by changes to the system time, so the wait is neither cut
    // short nor stretched by them.
    const auto deadline = std::chrono::steady_clock::now() + k_stop_wait;
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asked once more after the loop: a listener that ended between the last look and the deadline
    // counts as stopped.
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

namespace {

// The spool of `id` for reading, when there is one: the home and its
// wyxery directory are looked for, never made (an existing home is checked
// as every command checks it). ErrorKind::not_found when there is none.
Result<sqlite::Database> existing_spool(std::string_view id) {
    std::error_code ignored;
    // Tested before home_dir() is called, so that reading the log for a mistyped id makes no home.
    // With the error_code form exists() is false on a failure too, which then counts as no home.
    if (!std::filesystem::exists(home_location(), ignored)) {
        return Error(ErrorKind::not_found, "no home");
    }
    const std::filesystem::path wyxery = home_dir() / "wyxery";
    if (!std::filesystem::exists(wyxery, ignored)) return Error(ErrorKind::not_found, "no wyxery");
    return open_existing_spool(id, wyxery);
}

// The cells follow the header in print_followed and the table of print_spool_rows; a change of
// columns has to be made in all three.
std::vector<std::string> history_cells(const SpoolMessage& row) {
    return {std::to_string(row.id), cell(row.from_id), std::to_string(row.created_at),
            cell(row.body)};
}

// The same keys as print_spool_rows uses, so that `wyx log --json` gives the same objects with and
// without -f.
nlohmann::ordered_json history_object(const SpoolMessage& row) {
    return {{"id", row.id},
            {"from_id", row.from_id},
            {"body", row.body},
            {"created_at", row.created_at}};
}

// Rows as `wyx log -f` prints them: one JSON object per line, or table
// rows (the header only with the first batch, `header`).
int print_followed(const std::vector<SpoolMessage>& rows, bool json, bool header) {
    // An empty batch prints nothing, not even the header; follow_history relies on this to keep
    // the header for the first batch with rows.
    if (rows.empty()) return k_exit_success;
    std::string text;
    // An endless listing could never close an array. With one object to a line a reader can parse
    // each message as it arrives.
    if (json) {
        for (const auto& row : rows) {
            text += history_object(row).dump(-1, ' ', false,
                                             nlohmann::ordered_json::error_handler_t::replace);
            text += '\n';
        }
        return write_output(text);
    }
    std::vector<std::vector<std::string>> table;
    if (header) table.push_back({"ID", "FROM", "CREATED_AT", "BODY"});
    for (const auto& row : rows) table.push_back(history_cells(row));
    // Each batch is laid out by itself, so column widths may change from one batch to the next.
    return write_output(format_table(table));
}

void note_no_spool(std::string_view id, bool waiting) {
    print_error("no spool for " + quoted_id(id) +
                ": nothing was ever queued for or delivered to it" +
                (waiting ? "; waiting for its first message" : ""));
}

// The stop flag of `wyx log -f`: SIGINT, SIGTERM (a console event on
// Windows) set it.
std::atomic<bool> g_follow_stop{false};

// Sleeps one follow period, or less once a stop was asked for.
void follow_pause() {
    // The period is slept in slices of 20 ms, so a stop takes effect almost at once instead of
    // after the whole period.
    const auto until = std::chrono::steady_clock::now() + k_follow_period;
    while (!g_follow_stop.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Three stages: wait until the spool exists, print the last rows already delivered, then look for
// new ones once per period. A stop ends any of them with success; a failed write ends the last two
// with its own status.
int follow_history(std::string_view id, std::int64_t since, std::int64_t newest, bool json) {
    (void)platform::register_console_stop(g_follow_stop);
    // An id nobody served yet: followed from its first message, and nothing
    // is created meanwhile.
    std::optional<sqlite::Database> db;
    bool noted = false;
    while (!g_follow_stop.load()) {
        auto opened = existing_spool(id);
        if (opened) {
            db = std::move(*opened);
            break;
        }
        // Only a missing spool is worth waiting for; any other error ends the command.
        if (opened.error().kind != ErrorKind::not_found) {
            print_error("cannot read the spool of " + quoted_id(id) + ": " +
                        opened.error().message);
            return k_exit_failure;
        }
        // The note appears once, however many periods the wait lasts.
        if (!noted) note_no_spool(id, true);
        noted = true;
        follow_pause();
    }
    // The loop was left without a spool, which happens only when a stop was asked for.
    if (!db) return k_exit_success;

    // The cursor joins the two kinds of read: list_delivered sets it while fetching the tail, and
    // follow_delivered goes on from it.
    HistoryCursor cursor;
    const auto tail = list_delivered(*db, since, newest, &cursor);
    if (!tail) {
        print_error("cannot read the spool of " + quoted_id(id) + ": " + tail.error().message);
        return k_exit_failure;
    }
    // With an empty tail nothing was printed, so the header is still owed to the first later
    // batch. With three rows in the tail it is already out, and `header` starts as false.
    bool header = tail->empty();
    // A closed pipe comes back as a status other than success and must end the loop, or the
    // command would run on with no reader.
    if (const int status = print_followed(*tail, json, true); status != k_exit_success) {
        return status;
    }
    while (!g_follow_stop.load()) {
        follow_pause();
        if (g_follow_stop.load()) break;
        if (db->has_moved()) {
            // The spool was deleted or put in another's place: the file now
            // at its name is followed from its first row.
            auto reopened = existing_spool(id);
            // The old file is gone and none can be opened in its place yet; `db` and the cursor
            // stay as they are, and the next round tries again.
            if (!reopened) continue;
            db = std::move(*reopened);
            // The old position belongs to the old file; kept, it could skip rows of the new one.
            cursor = HistoryCursor{};
        }
        // A lock held past the busy timeout, say: looked at again next time.
        auto rows = follow_delivered(*db, cursor);
        if (!rows) continue;
        std::vector<SpoolMessage> shown;
        for (auto& row : *rows) {
            // follow_delivered knows only the cursor, so --since is applied here. It matters above
            // all after a reopening, when the new file is read from its first row and may hold
            // older messages.
            if (row.created_at >= since) shown.push_back(std::move(row));
        }
        if (const int status = print_followed(shown, json, header); status != k_exit_success) {
            return status;
        }
        // Rows that --since filtered out do not count: the header stays due until something has
        // really been shown.
        if (!shown.empty()) header = false;
    }
    return k_exit_success;
}

}  // namespace

int history(std::string_view id, const std::optional<std::string>& since,
            std::optional<std::uint64_t> limit, bool json, bool follow) {
    if (!accept_id(id)) return k_exit_usage;
    // The lowest value stands for "no --since": every created_at is at or above it, so no special
    // case is needed further on.
    std::int64_t since_epoch = std::numeric_limits<std::int64_t>::min();
    if (since) {
        const auto parsed = parse_when(*since, now_secs(), WhenOptions{WhenUse::since});
        if (!parsed) {
            print_error(parsed.error().message);
            return k_exit_usage;
        }
        since_epoch = *parsed;
    }
    std::optional<std::int64_t> newest;
    if (limit) {
        // The cap comes before the cast: 18446744073709551615 would turn into -1 as a signed
        // number, whereas now it becomes 9223372036854775807.
        newest = static_cast<std::int64_t>(
            std::min<std::uint64_t>(*limit, std::numeric_limits<std::int64_t>::max()));
    }
    // Following without a limit starts with the last k_follow_tail rows; a plain listing without
    // one leaves `newest` empty and so sets no limit.
    if (follow) return follow_history(id, since_epoch, newest.value_or(k_follow_tail), json);
    auto db = existing_spool(id);
    // An id without a spool has simply no history, which is a success; with --json it still yields
    // an array.
    if (!db && db.error().kind == ErrorKind::not_found) {
        note_no_spool(id, false);
        return json ? write_output("[]\n") : k_exit_success;
    }
    // The error is wrapped again so that print_spool_rows reports it in its usual words; the empty
    // `kind` is never printed on that path.
    if (!db) return print_spool_rows(id, Result<std::vector<SpoolMessage>>(db.error()), json, "");
    const auto rows = list_delivered(*db, since_epoch, newest);
    return print_spool_rows(id, rows, json, "delivered");
}

int list_alarms(std::string_view id, bool json) {
    if (!accept_id(id)) return k_exit_usage;
    const IdTraces traces = id_traces(id);
    if (say_if_unknown(id, traces)) return json ? write_output("[]\n") : k_exit_success;
    // This comes after the return for unknown ids, and relies on the traces of a known id naming
    // its home.
    const auto path = *traces.home / "pulses" / path_from_utf8(std::string(id) + ".json");
    // An id may be known through its spool alone; with no pulse file the empty snapshot leads to
    // "no planted alarms", not to an error.
    const auto snapshot = traces.pulse_file ? load_pulse_file(path) : PulseFileSnapshot{};
    if (snapshot.damage) {
        print_error("cannot list the alarms of " + quoted_id(id) + ": " +
                    describe_damage(path, *snapshot.damage));
        return k_exit_failure;
    }
    const auto& records = snapshot.records;
    // The two lists run in parallel, handles[i] naming records[i], so neither may be sorted or
    // filtered without the other.
    const auto handles = alarm_handles(records);
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < records.size(); ++i) {
            // "n" counts from 1 in the order of the records: i = 0 gives 1. The table leaves it
            // out and leads with the handle.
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

int list_all_alarms(bool json) {
    // Each row owns a copy of its record, because the snapshot it came from ends with each turn of
    // the loop while the rows are sorted and printed afterwards.
    struct Row {
        std::string id;
        AlarmRecord record;
        std::string handle;
    };
    std::vector<Row> rows;
    int status = k_exit_success;
    if (const auto dir = existing_pulse_dir()) {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(*dir, error)) {
            // Only "<id>.json": the lock, temporary and damaged siblings are not lists.
            if (entry.path().extension() != ".json") continue;
            // A name that could not be an id is passed over without a message; accept_id would
            // print an error for it.
            if (!validate_listener_id(path_to_utf8(entry.path().stem()))) continue;
            files.push_back(entry.path());
        }
        // A directory is listed in no fixed order. Sorting makes the order of the error messages
        // the same from run to run.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const std::string id = path_to_utf8(file.stem());
            const auto snapshot = load_pulse_file(file);
            if (snapshot.damage) {
                print_error("cannot list the alarms of " + quoted_id(id) + ": " +
                            describe_damage(file, *snapshot.damage));
                // One damaged file does not hide the others' alarms: its error is printed, the
                // rest is still listed, and the failure is kept for the exit status.
                status = k_exit_failure;
                continue;
            }
            const auto handles = alarm_handles(snapshot.records);
            for (std::size_t i = 0; i < snapshot.records.size(); ++i) {
                rows.push_back({id, snapshot.records[i], handles[i]});
            }
        }
    }
    // Soonest first; the same moment in id order, then in file order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        // With zed at 100, bob at 200 and ann at 100 the result is ann, zed, bob. Two alarms of
        // one id at the same moment compare as equal, and the stable sort leaves them in file
        // order.
        return a.record.epoch != b.record.epoch ? a.record.epoch < b.record.epoch : a.id < b.id;
    });
    int written = k_exit_success;
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& row : rows) {
            array.push_back({{"id", row.id},
                             {"epoch", row.record.epoch},
                             {"local", local_text(row.record.epoch)},
                             {"message", row.record.message},
                             {"handle", row.handle}});
        }
        written = write_output(json_text(array));
    } else if (rows.empty()) {
        written = write_output("no planted alarms\n");
    } else {
        std::vector<std::vector<std::string>> table{{"ID", "HANDLE", "LOCAL", "MESSAGE"}};
        for (const auto& row : rows) {
            table.push_back(
                {cell(row.id), row.handle, local_text(row.record.epoch), cell(row.record.message)});
        }
        written = write_output(format_table(table));
    }
    // A failed write wins over a damaged file, so a closed pipe keeps its own status. With one
    // damaged file of three and the output written, the result is k_exit_failure.
    return written != k_exit_success ? written : status;
}

int print_known_ids() {
    std::string text;
    // One bare id to a line, with no header and no sentence when there are none: empty output is
    // the answer then.
    for (const auto& id : known_ids()) text += id + "\n";
    return write_output(text);
}

int cancel_alarm(std::string_view id, std::string_view handle) {
    if (!accept_id(id)) return k_exit_usage;
    // An id without a pulse file is turned away before the library is called, so there is nothing
    // to open or change.
    if (!id_traces(id).pulse_file) {
        print_error("cannot cancel alarm " + std::string(handle) + " of " + quoted_id(id) +
                    ": no alarms are planted for it");
        return k_exit_failure;
    }
    // The qualification is needed: within this namespace a plain cancel_alarm would find this very
    // function and call itself without end.
    const auto removed = vqs::cancel_alarm(id, handle);
    if (!removed) {
        print_error("cannot cancel alarm " + std::string(handle) + " of " + quoted_id(id) + ": " +
                    removed.error().message);
        // Text that is no handle is a usage error; a proper handle that cannot be cancelled is an
        // ordinary failure.
        return removed.error().kind == ErrorKind::invalid_input ? k_exit_usage : k_exit_failure;
    }
    return write_output("cancelled " + removed->handle + "  " + local_text(removed->record.epoch) +
                        "  " + cell(removed->record.message) + "\n");
}

namespace {

// The held commands for `agent@host`: the messages this home's bridge set
// aside because its server would never take them (larger than its largest
// message). A home without a bridge store has none, and gets none made.
enum class HeldFor { local, remote, bad };

// Decides which store a held command works on. `remote` is filled only for HeldFor::remote; for
// HeldFor::bad the reason is already printed, and the caller only returns the usage status.
HeldFor held_for(std::string_view id, RemoteAddress& remote) {
    if (!accept_id(id)) return HeldFor::bad;
    const auto parsed = parse_address(id);
    if (!parsed) {
        print_error(parsed.error().message);
        return HeldFor::bad;
    }
    if (!*parsed) return HeldFor::local;
    remote = **parsed;
    return HeldFor::remote;
}

// The bridge store, when there is one; false after saying why it cannot be
// read.
bool existing_bridge_store(std::optional<sqlite::Database>& store) {
    auto opened = open_existing_bridge_store(bridge_dir());
    if (!opened) {
        print_error("cannot read the bridge store: " + opened.error().message);
        return false;
    }
    // There may be no store at all: then `store` stays empty and the result is still true. Callers
    // must test `store` before using it.
    store = std::move(*opened);
    return true;
}

// The held messages of `id` as `wyx held` shows them: a JSON array, or a
// table.
int print_held_rows(std::string_view id, const std::vector<HeldMessage>& rows, bool json) {
    if (json) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& row : rows) {
            // The body itself is not shown, only its start; "size" tells how large the whole
            // message is.
            array.push_back({{"id", row.id},
                             {"from_id", row.from_id},
                             {"received_at", row.received_at},
                             {"size", row.size},
                             {"start", held_start(row.body)}});
        }
        return write_output(json_text(array));
    }
    if (rows.empty()) return write_output("no held messages for " + quoted_id(id) + "\n");
    std::vector<std::vector<std::string>> table{{"ID", "FROM", "RECEIVED", "SIZE", "START"}};
    for (const auto& row : rows) {
        // A message without a sender shows "-" so that its column is not blank; JSON keeps the
        // empty string.
        table.push_back({std::to_string(row.id), row.from_id.empty() ? "-" : cell(row.from_id),
                         local_text(row.received_at), std::to_string(row.size),
                         cell(held_start(row.body))});
    }
    return write_output(format_table(table));
}

int show_outbox_held(const RemoteAddress& to, bool json) {
    std::optional<sqlite::Database> store;
    if (!existing_bridge_store(store)) return k_exit_failure;
    // Without a bridge store the list is empty, and the command ends like one that found no held
    // messages.
    auto rows = store ? list_outbox_held(*store, to)
                      : Result<std::vector<OutboxRow>>(std::vector<OutboxRow>{});
    if (!rows) {
        print_error("cannot read the bridge store: " + rows.error().message);
        return k_exit_failure;
    }
    // Received: when the message was committed to the outbox.
    std::vector<HeldMessage> held;
    for (const OutboxRow& row : *rows) {
        // The fields are filled by position, with the time before the size. Both are integers, so
        // the compiler would not object if they were swapped. The size is the body's length in
        // bytes.
        held.push_back({row.id, row.from_id, row.body, row.created_at,
                        static_cast<std::int64_t>(row.body.size())});
    }
    return print_held_rows(address_text(to), held, json);
}

int change_outbox_held_messages(const RemoteAddress& to, bool release) {
    const std::string id = address_text(to);
    std::optional<sqlite::Database> store;
    if (!existing_bridge_store(store)) return k_exit_failure;
    // Without a store the count is 0 and the command succeeds, reporting "0 held messages".
    const auto changed = !store    ? Result<std::size_t>(std::size_t{0})
                         : release ? release_outbox_held(*store, to)
                                   : drop_outbox_held(*store, to);
    if (!changed) {
        print_error(std::string("cannot ") + (release ? "release" : "drop") +
                    " the held messages of " + quoted_id(id) + ": " + changed.error().message);
        return k_exit_failure;
    }
    if (release) {
        // The bridge finds them at its next look at the outbox.
        return write_output("released " + count_text(*changed, "held message") + " of " +
                            quoted_id(id) + " to the bridge outbox\n");
    }
    return write_output("dropped " + count_text(*changed, "held message") + " of " + quoted_id(id) +
                        "\n");
}

}  // namespace

int show_held(std::string_view id, bool json) {
    RemoteAddress remote;
    const HeldFor target = held_for(id, remote);
    if (target == HeldFor::bad) return k_exit_usage;
    // An agent on another host is settled here, before id_traces, which knows only the ids of this
    // home and would call it unknown.
    if (target == HeldFor::remote) return show_outbox_held(remote, json);
    const IdTraces traces = id_traces(id);
    if (say_if_unknown(id, traces)) return json ? write_output("[]\n") : k_exit_success;
    // The hold is opened only when the traces show one; otherwise an empty list stands in for it.
    const auto rows = traces.held ? list_held(id, wyxery_dir())
                                  : Result<std::vector<HeldMessage>>(std::vector<HeldMessage>{});
    if (!rows) {
        print_error("cannot read the hold of " + quoted_id(id) + ": " + rows.error().message);
        return k_exit_failure;
    }
    return print_held_rows(id, *rows, json);
}

int release_held_messages(std::string_view id) {
    RemoteAddress remote;
    const HeldFor target = held_for(id, remote);
    if (target == HeldFor::bad) return k_exit_usage;
    if (target == HeldFor::remote) return change_outbox_held_messages(remote, true);
    const IdTraces traces = id_traces(id);
    // For an unknown id the note on standard error is all there is: no count is written, and the
    // status is success.
    if (say_if_unknown(id, traces)) return k_exit_success;
    const auto released =
        traces.held ? release_held(id, wyxery_dir()) : Result<std::size_t>(std::size_t{0});
    if (!released) {
        print_error("cannot release the hold of " + quoted_id(id) + ": " +
                    released.error().message);
        return k_exit_failure;
    }
    // The count comes from the release itself, so it says how many messages were moved, not how
    // many were listed earlier.
    return write_output("released " + count_text(*released, "held message") + " of " +
                        quoted_id(id) + " to its spool\n");
}

int drop_held_messages(std::string_view id) {
    RemoteAddress remote;
    const HeldFor target = held_for(id, remote);
    if (target == HeldFor::bad) return k_exit_usage;
    if (target == HeldFor::remote) return change_outbox_held_messages(remote, false);
    const IdTraces traces = id_traces(id);
    if (say_if_unknown(id, traces)) return k_exit_success;
    // The same path as release_held_messages up to this call, but nothing goes back to the spool.
    // A known id without a hold reports 0 and succeeds.
    const auto dropped =
        traces.held ? drop_held(id, wyxery_dir()) : Result<std::size_t>(std::size_t{0});
    if (!dropped) {
        print_error("cannot drop the hold of " + quoted_id(id) + ": " + dropped.error().message);
        return k_exit_failure;
    }
    return write_output("dropped " + count_text(*dropped, "held message") + " of " + quoted_id(id) +
                        "\n");
}

}  // namespace vqs::cli
