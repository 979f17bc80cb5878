// wyx: the listener's command-line program.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include <vqs/pulse_file.hpp>
#include <vqs/version.hpp>
#include "cli/commands.hpp"
#include "cli/completion.hpp"
#include "cli/suggest.hpp"
#include "mcp/server.hpp"
#include "platform/console.hpp"
#include "support/fatal_error.hpp"

namespace {

using namespace vqs::cli;

// CLI11 wraps negative text into huge unsigned values and saturates on
// overflow; plain decimal digits that fit 64 bits are checked here instead.
const CLI::Validator k_unsigned_64(
    [](std::string& text) -> std::string {
        // from_chars takes no sign, space or prefix for an unsigned type, so "-1" and "+5" fail at
        // the first character.
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Three ways to fail: nothing to read, a value past 64 bits (18446744073709551616 sets
        // ec), or text left after the digits ("12ab" stops at 'a'). Leading zeros pass, so "007"
        // is 7.
        if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
            // For a CLI11 validator a non-empty return value is the error message and an empty one
            // means the text is accepted.
            return "expected a whole number from 0 to 18446744073709551615, got \"" + text + "\"";
        }
        return {};
    },
    "UINT64");

const CLI::Validator k_positive_64(
    [](std::string& text) -> std::string {
        // The plain check runs first, so the zero test below sees nothing but digits and its
        // message never hides a syntax error.
        std::string problem = k_unsigned_64(text);
        // Text made only of zeros ("0", "000") is zero, while "10" has a digit other than '0' and
        // passes. Empty text would match here too, but it has already been refused above.
        if (problem.empty() && text.find_first_not_of('0') == std::string::npos) {
            problem = "must be at least 1";
        }
        return problem;
    },
    "UINT64>0");

// Checked before anything is touched, so a malformed handle creates nothing.
const CLI::Validator k_alarm_handle(
    [](std::string& text) -> std::string {
        if (vqs::is_alarm_handle(text)) return {};
        return "expected an alarm handle, <epoch> or <epoch>-<6 hex digits>[-N] as wyx "
               "alarms shows it, got \"" +
               text + "\"";
    },
    "HANDLE");

// Every value the command line can set. It outlives the parse, because
// CLI11 writes into these fields through references.
struct Parsed {
    // Filled by `poll` alone, whose listener id goes into wyx_id here and not into `id` below.
    vqs::PollOptions listen;
    std::string action;
    // Shared by every subcommand that names a listener, and by `send` for the recipient. Sharing
    // works because run() demands exactly one subcommand, so two of them never write the same
    // field in one parse.
    std::string id;
    std::vector<std::string> words;
    // Set by `send --from` and also by `mcp --as`; it stays empty when neither is given, which is
    // different from an empty name.
    std::optional<std::string> from;
    std::string when;
    std::vector<std::string> message;
    std::optional<std::string> file;
    // The positional of both `help` (a command name) and `completion` (a shell name); empty when
    // it was left out, which both actions test for or pass on.
    std::string topic;
    bool quiet = false;
    bool all = false;
    bool ids = false;
    bool json = false;
    // Stored as the flag is spelled, so add_stop negates it for the `wait` parameter of stop().
    bool no_wait = false;
    std::optional<std::string> since;
    // Unset means no limit was asked for. Zero cannot arrive here, because k_positive_64 refuses
    // it during the parse.
    std::optional<std::uint64_t> limit;
    // Whether this holds a value is what makes `alarms` cancel instead of list.
    std::optional<std::string> cancel;
    bool force = false;
    bool release = false;
    bool drop = false;
    bool allow_past = false;
    bool follow = false;
    bool all_hosts = false;
    vqs::BridgeOptions bridge;
    // Set by the callback of the subcommand that was given.
    std::function<int()> run;
};

// Help without the parser's own tags ("UINT:UINT64>0=500", "REQUIRED",
// "Excludes: ..."): an option shows the placeholder given with value_name,
// and its text says the rest.
class HelpFormatter : public CLI::Formatter {
public:
    // Fills each line greedily with whole words and puts '\n' between lines, without indenting the
    // next one. Only a space ends a word, so runs of spaces shrink to one, and a word longer than
    // the width stays unbroken on a line of its own. Lengths are counted in bytes.
    std::string wrapped(const std::string& description) const {
        // What is left of 80 columns after the name column: a column of 30 leaves 50. The
        // subtraction is unsigned, so the name column must stay narrower than 80.
        const std::size_t width = 80 - get_column_width();
        std::string out;
        std::size_t line = 0;
        std::string word;
        // The added space ends the last word; without it that word would never be written out.
        for (const char c : description + " ") {
            if (c != ' ') {
                word += c;
                continue;
            }
            if (word.empty()) continue;
            // The 1 is the space that would join the word to the line. With a width of 50 and 45
            // bytes on the line, a word of 4 fits exactly (45 + 1 + 4 = 50) and one of 5 starts a
            // new line. An empty line takes any word, so no blank line comes first.
            if (line > 0 && line + 1 + word.size() > width) {
                out += '\n';
                line = 0;
            } else if (line > 0) {
                out += ' ';
                ++line;
            }
            out += word;
            line += word.size();
            word.clear();
        }
        return out;
    }

    // Supplies what follows the option's name in the help, with its leading space. The order of
    // the cases matters: text set through value_name wins, then a flag or an option without a long
    // name gets nothing, then the long name itself becomes the placeholder.
    std::string make_option_opts(const CLI::Option* option) const override {
        const std::string& text = option->get_option_text();
        if (!text.empty()) return " " + text;
        // An option with a value and no placeholder of its own: its name.
        if (option->get_expected_max() == 0 || option->get_lnames().empty()) return {};
        // For example, "password-file" is shown as PASSWORD_FILE and "since" as SINCE.
        std::string name = option->get_lnames().front();
        for (char& c : name) {
            // toupper is defined only for values of unsigned char and EOF, hence the cast before
            // the call.
            c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return " " + name;
    }

    // Descriptions wrapped to fit 80 columns beside the name column.
    std::string make_option_desc(const CLI::Option* option) const override {
        return wrapped(option->get_description());
    }

    std::string make_subcommand(const CLI::App* sub) const override {
        std::ostringstream out;
        CLI::detail::format_help(out, sub->get_display_name(true), wrapped(sub->get_description()),
                                 get_column_width());
        return out.str();
    }

    // "Usage: wyx send ...", not "Usage: send ...".
    std::string make_usage(const CLI::App* app, std::string name) const override {
        // The name arrives in two forms. `wyx send --help` goes through the root's help and brings
        // "wyx send", while `wyx help send` asks the subcommand directly and brings just "send".
        // The prefix test keeps the first from becoming "wyx wyx send"; the root has no parent and
        // is left as it is.
        if (app->get_parent() != nullptr && !name.starts_with("wyx ")) name = "wyx " + name;
        return CLI::Formatter::make_usage(app, std::move(name));
    }
};

// Sets the text that make_option_opts prints first, and returns the same option so that checks and
// exclusions can be chained onto the call.
CLI::Option* value_name(CLI::Option* option, const std::string& name) {
    return option->option_text(name);
}

// Binds the options straight to the fields of parsed.listen, so a field keeps its PollOptions
// default when its option is not given. The defaults quoted in the help texts are plain text and
// have to be kept in step with those fields by hand.
void add_poll(CLI::App& app, Parsed& parsed) {
    auto* poll = app.add_subcommand("poll", "Run a listener for one agent in this process");
    vqs::PollOptions& args = parsed.listen;
    poll->add_option("id", args.wyx_id, "Listener id (names the perch, pulse file and spool)")
        ->required();
    poll->add_option("action", parsed.action, "What to do; only \"listen\" exists")
        ->required()
        ->check(CLI::IsMember({"listen"}));
    poll->add_flag("--live", args.live,
                   "Record the session as \"live\", with this working directory, in the "
                   "perch's info.json; later starts of the id without a flag stay \"live\"");
    poll->add_flag("--psyche", args.psyche,
                   "Record the session as \"psyche\" (no working directory); wins over "
                   "--live");
    poll->add_flag("--force", args.force,
                   "Skip the duplicate-listener check and re-initialise the perch");
    value_name(poll->add_option("--mode", args.mode,
                                "Mode name for info.json and the status file (default: msg)"),
               "NAME");
    // Zero is refused at the parse, unlike for --pulse-after below, which accepts it.
    value_name(poll->add_option("--interval-ms", args.interval_ms,
                                "Longest wait of one loop iteration, at least 1 (default: 500)"),
               "MS")
        ->check(k_positive_64);
    value_name(poll->add_option("--session-id", args.session_id,
                                "Session id for info.json (default: WYX_SESSION_ID, else "
                                "generated)"),
               "ID");
    value_name(poll->add_option("--pulse-after", args.pulse_after_secs,
                                "Print PULSE_TRIGGER and stop this many seconds after start-up"),
               "SECONDS")
        ->check(k_unsigned_64);
    poll->add_flag("--exit-after-delivery", args.exit_after_delivery,
                   "Stop after the first batch of delivered messages");
    // Setting a footer replaces the one copied from the root, so the exit-status table has to be
    // appended again here, as in the other commands with a footer of their own.
    poll->footer(
        std::string("Prints one EVENT line per message or fired alarm on standard output (what\n"
                    "the agent reads) and status lines on standard error. --live and --psyche\n"
                    "change only the state the perch's info.json records (and pass on to a\n"
                    "successor after a handoff); delivery is the same in every state. A\n"
                    "record left \"live\" keeps the next start of the same id \"live\".\n\n") +
        k_exit_status_help);
    // There are two stages: CLI11 calls the outer function during the parse, which only stores the
    // inner one, and run() calls that after the parse has succeeded. Work done directly in the
    // callback would run inside the parser and its error handling.
    poll->callback([&parsed] { parsed.run = [&parsed] { return listen(parsed.listen); }; });
}

void add_send(CLI::App& app, Parsed& parsed) {
    auto* send_app = app.add_subcommand(
        "send", "Send a message to an agent (its spool keeps it when it is not listening)");
    send_app->add_option("to", parsed.id, "Recipient listener id")->required();
    // A vector takes all remaining words, so `wyx send bob hello there` gives {"hello", "there"}.
    // Text together with --file passes the parser; send() is the one to refuse it.
    send_app->add_option("text", parsed.words,
                         "Message text, the words joined by single spaces; - (or no text with "
                         "a pipe) reads standard input");
    value_name(send_app->add_option("--from", parsed.from,
                                    "Sender id, shown to the recipient as from=\"...\""),
               "ID");
    value_name(send_app->add_option("--file", parsed.file, "Send the text of this file"), "PATH");
    send_app->add_flag("-q,--quiet", parsed.quiet, "Print nothing but errors");
    send_app->add_flag("--json", parsed.json,
                       "Print {\"to\", \"outcome\"} on standard output, outcome \"delivered\" "
                       "or \"queued\"");
    send_app->footer(
        std::string("Says on standard error whether the listener took the message\n"
                    "(\"delivered\") or its spool keeps it until a listener runs (\"queued\"),\n"
                    "and warns when the recipient has never been seen. Standard input and\n"
                    "--file lose one final line break; a message may be up to 16 MiB.\n\n") +
        k_exit_status_help);
    send_app->callback([&parsed] {
        parsed.run = [&parsed] {
            // Positional initialisation follows the member order of SendRequest. `from` and `file`
            // have the same type, as have `quiet` and `json`, so a swapped pair would still
            // compile and send the wrong thing.
            return send(SendRequest{parsed.id, parsed.words, parsed.from, parsed.file, parsed.quiet,
                                    parsed.json});
        };
    });
}

void add_pulse(CLI::App& app, Parsed& parsed) {
    auto* pulse_app = app.add_subcommand("pulse", "Plant a timed alarm for a listener");
    pulse_app->add_option("id", parsed.id, "Listener id")->required();
    // Kept as text: pulse() interprets the time, so a malformed one is not caught by the parser. A
    // form with a space in it, such as "tomorrow 09:00", must be quoted, or its second word
    // becomes the start of the message.
    pulse_app
        ->add_option("when", parsed.when,
                     "When it is due: +90s, +10m, +1h30m, +1d; 12:30 (today, or tomorrow once "
                     "past); \"tomorrow 09:00\"; 2026-12-18; \"2026-12-18 09:30[:00]\" (local); "
                     "2026-12-18T09:30:00Z or with an offset (+01:00); epoch seconds")
        ->required();
    pulse_app
        ->add_option("message", parsed.message, "Alarm text; the words are joined by single spaces")
        ->required();
    pulse_app->add_flag("--allow-past", parsed.allow_past,
                        "Plant an alarm whose time has already passed (it fires at once)");
    pulse_app->add_flag("--force", parsed.force,
                        "If the pulse file does not parse, keep its bytes in a sibling "
                        "\"<id>.json.damaged-<UTC time>\" and plant into a new list");
    pulse_app->footer(
        std::string("Prints the alarm's handle: its epoch seconds, or <epoch>-<hash> when\n"
                    "another alarm has the same epoch (see wyx alarms --help).\n"
                    "A pulse file that does not parse is never overwritten: without\n"
                    "--force the command exits 1 and says where it fails to parse.\n\n") +
        k_exit_status_help);
    pulse_app->callback([&parsed] {
        parsed.run = [&parsed] {
            // The last two arguments are both bool: `force` comes before `allow_past`, and the
            // compiler would not notice them exchanged.
            return pulse(parsed.id, parsed.when, join_words(parsed.message), parsed.force,
                         parsed.allow_past);
        };
    });
}

void add_peek(CLI::App& app, Parsed& parsed) {
    auto* peek_app = app.add_subcommand("peek", "Show a listener's undelivered spool messages");
    peek_app->add_option("id", parsed.id, "Listener id")->required();
    peek_app->add_flag("--json", parsed.json,
                       "Print a JSON array of {id, from_id, body, created_at}");
    peek_app->callback(
        [&parsed] { parsed.run = [&parsed] { return peek(parsed.id, parsed.json); }; });
}

void add_agents(CLI::App& app, Parsed& parsed) {
    auto* agents_app = app.add_subcommand("agents", "List registered agents and their liveness");
    agents_app->add_flag("--json", parsed.json,
                         "Print a JSON array of {id, address, pid, started, alive}");
    agents_app->add_flag("--all-hosts", parsed.all_hosts,
                         "Every host's agents as this home's bridge last saw them");
    agents_app->callback(
        [&parsed] { parsed.run = [&parsed] { return agents(parsed.json, parsed.all_hosts); }; });
}

void add_stop(CLI::App& app, Parsed& parsed) {
    auto* stop_app = app.add_subcommand(
        "stop", "Ask a running listener to stop (creates .stop) and wait up to 10 s for it to end");
    stop_app->add_option("id", parsed.id, "Listener id")->required();
    stop_app->add_flag("--no-wait", parsed.no_wait, "Return once .stop is in place");
    // Waiting is the default; --no-wait turns the second argument to false.
    stop_app->callback(
        [&parsed] { parsed.run = [&parsed] { return stop(parsed.id, !parsed.no_wait); }; });
}

void add_log(CLI::App& app, Parsed& parsed) {
    auto* log_app = app.add_subcommand("log", "Show a listener's delivered messages, oldest first");
    log_app->add_option("id", parsed.id, "Listener id")->required();
    // Passed on unparsed, as an optional, so that history() can tell "not given" from any time
    // text and can report a bad one itself.
    log_app->add_option("--since", parsed.since,
                        "Only messages created at or after WHEN: the forms of `wyx pulse`, and "
                        "-1h, -30m, -1d, -3600 (seconds ago), yesterday, today");
    // Left unset, `limit` means all rows, or the newest k_follow_tail (10) with --follow.
    log_app->add_option("--limit", parsed.limit, "Only the newest N of them")->check(k_positive_64);
    log_app->add_flag("--json", parsed.json,
                      "Print a JSON array of {id, from_id, body, created_at} (with -f: one "
                      "object per line)");
    log_app->add_flag("-f,--follow", parsed.follow,
                      "Print the newest 10 (or --limit), then every message delivered later, "
                      "until interrupted");
    log_app->footer(std::string("Shows every message the listener delivered, printed at once or\n"
                                "after waiting in the spool, and its fired alarms (from its own\n"
                                "id, \"TIMED PULSE ...\"). An id without a spool is noted on\n"
                                "standard error and nothing is created.\n\n") +
                    k_exit_status_help);
    log_app->callback([&parsed] {
        parsed.run = [&parsed] {
            return history(parsed.id, parsed.since, parsed.limit, parsed.json, parsed.follow);
        };
    });
}

void add_alarms(CLI::App& app, Parsed& parsed) {
    auto* alarms_app = app.add_subcommand(
        "alarms", "List a listener's planted alarms, or cancel one with --cancel HANDLE");
    // Not marked required, because --all takes its place. The parser therefore accepts `wyx
    // alarms` with neither, and the action below has to refuse that itself.
    auto* id = alarms_app->add_option("id", parsed.id, "Listener id");
    auto* all = alarms_app->add_flag(
        "--all", parsed.all,
        "The alarms of every listener, soonest first (JSON: {id, epoch, local, message, handle})");
    // CLI11 records an exclusion on both options, so the order in which they are typed makes no
    // difference.
    all->excludes(id);
    auto* json = alarms_app->add_flag("--json", parsed.json,
                                      "Print a JSON array of {n, epoch, local, message, handle}");
    // The handle's form is checked during the parse, and so is the clash with --json or --all.
    // Whether an alarm has this handle is found out only by cancel_alarm.
    value_name(alarms_app->add_option("--cancel", parsed.cancel,
                                      "Take back the alarm with this handle (as wyx pulse "
                                      "printed it or wyx alarms shows it); it will not fire"),
               "HANDLE")
        ->check(k_alarm_handle)
        ->excludes(json)
        ->excludes(all);
    alarms_app->footer(
        std::string("Alarms are listed in the order they were planted. A handle names one\n"
                    "alarm whatever fires or is cancelled before it: <epoch>-<hash> (hash:\n"
                    "six hex digits of the message; a repeat of the same epoch and message\n"
                    "gets -2, -3 ...), shown as the bare <epoch> while no other alarm has\n"
                    "that epoch. Both forms are accepted; a bare epoch that names several\n"
                    "alarms is refused. A pulse file that does not parse is reported (exit 1)\n"
                    "and left as it is.\n\n") +
        k_exit_status_help);
    // `id` is a pointer captured by value, since the local variable is gone when the action runs.
    // The option it points to belongs to the app, which lives in run() until the action has
    // returned.
    alarms_app->callback([&parsed, id] {
        parsed.run = [&parsed, id] {
            // Must come before the id test: with --all there can be no id, so the test below would
            // turn a valid command into a usage error.
            if (parsed.all) return list_all_alarms(parsed.json);
            // Counts whether the positional was given at all. `wyx alarms --cancel HANDLE` without
            // an id ends here as well, before anything is cancelled.
            if (id->count() == 0) {
                (void)vqs::platform::write_stderr(
                    "wyx: alarms needs a listener id, or --all\nRun with --help for more "
                    "information.\n");
                return k_exit_usage;
            }
            return parsed.cancel ? cancel_alarm(parsed.id, *parsed.cancel)
                                 : list_alarms(parsed.id, parsed.json);
        };
    });
}

void add_held(CLI::App& app, Parsed& parsed) {
    auto* held_app = app.add_subcommand(
        "held", "List messages held from senders that could not be checked; release or drop them");
    held_app->add_option("id", parsed.id, "Listener id, or agent@host")->required();
    auto* json = held_app->add_flag(
        "--json", parsed.json, "Print a JSON array of {id, from_id, received_at, size, start}");
    // The chain returns the --release option itself, which --drop needs below to exclude it.
    auto* release =
        held_app
            ->add_flag("--release", parsed.release,
                       "Queue every held message in the spool: the listener prints each once "
                       "when its agent is idle")
            ->excludes(json);
    // With these exclusions at most one of --json, --release and --drop is present, so a request
    // to list can never also change the hold.
    held_app->add_flag("--drop", parsed.drop, "Discard every held message")
        ->excludes(json)
        ->excludes(release);
    held_app->footer(
        std::string("A listener takes messages only from processes of its own user. A sender\n"
                    "that writes its message and closes at once is gone before the listener\n"
                    "can ask who it was: such a message is neither printed nor queued but\n"
                    "held, at most 1000 messages or 64 MiB per listener (more are refused).\n"
                    "The listener says so on standard error (HELD:). The listing shows only\n"
                    "the start of each text; release the messages only when you know who\n"
                    "sent them.\n\n"
                    "For agent@host: the messages for that address that this home's bridge\n"
                    "set aside because its server would never take them (too large);\n"
                    "--release puts them back in the outbox, --drop discards them.\n\n") +
        k_exit_status_help);
    held_app->callback([&parsed] {
        parsed.run = [&parsed] {
            // The order of these tests decides nothing, as the parser has refused both flags
            // together; with neither, the command only lists.
            if (parsed.release) return release_held_messages(parsed.id);
            if (parsed.drop) return drop_held_messages(parsed.id);
            return show_held(parsed.id, parsed.json);
        };
    });
}

// The empty filter asks CLI11 for every subcommand defined. Calling get_subcommands without an
// argument would give only those met in the parse, which is none before it has run.
std::vector<std::string> command_names(CLI::App& app) {
    std::vector<std::string> names;
    for (const auto* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    return names;
}

// "wyx: unknown command ..." with the nearest name, when one is near.
int unknown_command(CLI::App& app, const std::string& typed) {
    std::string text = "wyx: unknown command \"" + typed + "\"";
    if (const auto nearest = nearest_name(typed, command_names(app))) {
        text += "; did you mean \"" + *nearest + "\"?";
    }
    text += "\nRun 'wyx help' for the list of commands.\n";
    (void)vqs::platform::write_stderr(text);
    return k_exit_usage;
}

void add_help(CLI::App& app, Parsed& parsed) {
    auto* help_app = app.add_subcommand("help", "Show the help of wyx or of one command");
    help_app->add_option("command", parsed.topic, "The command to explain");
    // Keeps references to `app` and `parsed`, both locals of run(), which calls the action before
    // they go out of scope.
    help_app->callback([&app, &parsed] {
        parsed.run = [&app, &parsed] {
            // app.help() would show the help of the command being run: "help".
            if (parsed.topic.empty()) {
                return write_output(
                    app.get_formatter()->make_help(&app, "wyx", CLI::AppFormatMode::Normal));
            }
            for (auto* sub : app.get_subcommands({})) {
                // The subcommand asked about was not itself parsed, so its help() describes it and
                // does not pass on to another.
                if (sub->get_name() == parsed.topic) return write_output(sub->help());
            }
            return unknown_command(app, parsed.topic);
        };
    });
}

// The commands and their options as the completion scripts need them.
std::vector<CompletionCommand> completion_model(CLI::App& app) {
    std::vector<CompletionCommand> commands;
    for (auto* sub : app.get_subcommands({})) {
        // Starts with no options, no id argument and no choices; the loop and the two name tests
        // below fill these in.
        CompletionCommand command{sub->get_name(), sub->get_description(), {}, false, {}};
        for (const auto* option : sub->get_options()) {
            // An empty group is how an option is hidden, as add_completion does with --ids, so
            // that one is not offered.
            if (option->get_group().empty()) continue;  // hidden
            if (option->get_positional()) {
                const std::string& name = option->get_name(true);
                // Recognised by the positional's name alone. Renaming "id" or "to" in an add_
                // function would quietly end id completion for that command. Other positionals,
                // such as "when", add nothing.
                if (name == "id" || name == "to") command.takes_id = true;
                continue;
            }
            CompletionOption entry;
            // Only the first name of each kind is kept: "-q,--quiet" gives "quiet" and "q", while
            // "--json" leaves the short name empty.
            if (!option->get_lnames().empty()) entry.long_name = option->get_lnames().front();
            if (!option->get_snames().empty()) entry.short_name = option->get_snames().front();
            entry.about = option->get_description();
            entry.takes_value = option->get_type_size() != 0;
            // Also decided by name: only an option whose first long name is "file" is marked as
            // taking a path.
            entry.takes_file = entry.long_name == "file";
            command.options.push_back(std::move(entry));
        }
        if (command.name == "help") command.choices = command_names(app);
        // The same three names stand in the IsMember check in add_completion, so a new shell has
        // to be added in both places as well as in completion_script.
        if (command.name == "completion") command.choices = {"bash", "zsh", "fish"};
        commands.push_back(std::move(command));
    }
    return commands;
}

void add_completion(CLI::App& app, Parsed& parsed) {
    auto* completion_app =
        app.add_subcommand("completion", "Print the shell completion script for bash, zsh or fish");
    // Not required, because --ids is used without a shell. A name that is given must be one of the
    // three.
    completion_app->add_option("shell", parsed.topic, "bash, zsh or fish")
        ->check(CLI::IsMember({"bash", "zsh", "fish"}));
    completion_app->add_flag("--ids", parsed.ids, "List the known listener ids (for the scripts)")
        ->group("");
    completion_app->footer(
        std::string("  bash: eval \"$(wyx completion bash)\"   (or save it in\n"
                    "        ~/.local/share/bash-completion/completions/wyx)\n"
                    "  zsh:  wyx completion zsh > \"${fpath[1]}/_wyx\"\n"
                    "  fish: wyx completion fish > ~/.config/fish/completions/wyx.fish\n"
                    "The package installs all three.\n\n") +
        k_exit_status_help);
    completion_app->callback([&app, &parsed] {
        parsed.run = [&app, &parsed] {
            // Tested first, so --ids answers even though no shell was named.
            if (parsed.ids) return print_known_ids();
            const auto script = completion_script(parsed.topic, completion_model(app));
            // Reached with an empty topic when `wyx completion` is typed with nothing after it:
            // completion_script has no script for that, and the command ends as a usage error.
            if (!script) {
                (void)vqs::platform::write_stderr(
                    "wyx: completion needs a shell: bash, zsh or fish\n");
                return k_exit_usage;
            }
            return write_output(*script);
        };
    });
}

void add_bridge(CLI::App& app, Parsed& parsed) {
    auto* bridge_app = app.add_subcommand(
        "bridge", "Carry messages for agent@host between machines through a NATS server");
    vqs::BridgeOptions& b = parsed.bridge;
    bridge_app->add_option("--nats", b.nats_url, "NATS server URL (JetStream enabled)")->required();
    bridge_app->add_option("--host", b.host, "This machine's host name (default: the system's)");
    auto* creds = bridge_app->add_option("--creds", b.creds_file, "NATS user credentials file");
    auto* nkey =
        bridge_app->add_option("--nkey", b.nkey_file, "NKey seed file with its public key");
    auto* user = bridge_app->add_option("--user", b.user, "User name");
    // A password file without --user is refused, while --user alone is accepted. As --user
    // excludes the other two kinds of credentials, this also keeps a password file from being
    // combined with them.
    bridge_app
        ->add_option("--password-file", b.password_file, "File whose first line is the password")
        ->needs(user);
    bridge_app->add_option("--tls-ca", b.tls_ca, "CA certificates to check the server with (TLS)");
    // Together with the next line this allows at most one of --creds, --nkey and --user. Giving
    // none passes the parser.
    creds->excludes(nkey)->excludes(user);
    nkey->excludes(user);
    bridge_app->footer(
        std::string("Runs in the foreground until Ctrl-C or SIGTERM. Without credentials only a\n"
                    "server on this machine (loopback) is used. See docs/bridge.md.\n\n") +
        k_exit_status_help);
    bridge_app->callback([&parsed] {
        // bridge_options takes its argument by value, so it works on a copy and parsed.bridge
        // stays as the parser filled it.
        parsed.run = [&parsed] { return vqs::run_bridge(bridge_options(parsed.bridge)); };
    });
}

int run(int argc, char** argv) {
    // Declared before `app`, so it is destroyed after it: the app's options and callbacks refer to
    // these fields for as long as the app exists.
    Parsed parsed;
    // The raw arguments without the program name, taken before the parser sees them: `wyx bridge
    // --nats URL` gives {"bridge", "--nats", URL}. This happens for every command, though only
    // add_bridge's action passes the struct on.
    parsed.bridge.command_line.assign(argv + 1, argv + argc);
    CLI::App app{std::string("wyx: per-agent listener, messages and timed alarms (") +
                     vqs::k_version_text + ")",
                 "wyx"};
    // Has to come before the add_ calls, because a subcommand takes over its parent's formatter
    // when it is created; one added earlier would show CLI11's plain help.
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("-V,--version", vqs::k_version_text, "Print the version text and exit");
    app.footer(k_exit_status_help);  // subcommands copy the footer when they are added
    // Exactly one, not at least one. The shared fields of Parsed and the single `run` slot depend
    // on it.
    app.require_subcommand(1);
    add_poll(app, parsed);
    add_send(app, parsed);
    add_pulse(app, parsed);
    add_peek(app, parsed);
    add_agents(app, parsed);
    add_stop(app, parsed);
    add_log(app, parsed);
    add_alarms(app, parsed);
    add_held(app, parsed);
    auto* mcp = app.add_subcommand("mcp",
                                   "Serve the agent tools over the Model Context Protocol "
                                   "(JSON-RPC, one message per line) on stdin and stdout");
    // Uses the same field as `send --from`; when it is not given, serve() receives an empty
    // optional.
    mcp->add_option("--as", parsed.from, "The agent it speaks for: default sender and alarm owner");
    mcp->callback([&parsed] {
        parsed.run = [&parsed] {
            return vqs::mcp::serve(std::cin, std::cout, std::cerr, {.as = parsed.from});
        };
    });
    add_bridge(app, parsed);
    add_help(app, parsed);
    add_completion(app, parsed);
    // This check must stay below all the add_ calls, since a command added later would be missing
    // from the names and be rejected as unknown.
    if (argc >= 2) {
        const std::string first = argv[1];
        const auto names = command_names(app);
        // Only the first argument is looked at. One that begins with '-' (`wyx --version`) or is
        // empty goes on to the parser; any other word must be a command, so a typo gets the
        // nearest name suggested instead of the parser's own message.
        if (!first.empty() && first.front() != '-' &&
            std::find(names.begin(), names.end(), first) == names.end()) {
            return unknown_command(app, first);
        }
    } else {
        (void)vqs::platform::write_stderr(
            "wyx: a command is required\nRun 'wyx help' for the list of commands.\n");
        return k_exit_usage;
    }
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must come first. For the rest, app.exit prints the message and returns CLI11's own code,
    // which is reduced to 0 or 2 to fit the exit-status table.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // Through write_output, so a closed pipe ends it as any output does.
        return write_output(app.help());
    } catch (const CLI::CallForVersion& version) {
        // The exception carries the version text without a line break, so one is added.
        return write_output(std::string(version.what()) + "\n");
    } catch (const CLI::ParseError& error) {
        // Every other "parse error" is a usage error.
        return app.exit(error) == 0 ? k_exit_success : k_exit_usage;
    }
    // Runs outside the try block, so whatever an action throws goes to main() and is never taken
    // for a usage error. Each subcommand's callback sets `run`; an empty one counts as a usage
    // error, as calling it would throw.
    return parsed.run ? parsed.run() : k_exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
    // Done before anything can write, so that help, errors and command output all use the streams
    // as configured.
    vqs::platform::configure_standard_streams();
    try {
        // The normal way out: the action's status becomes the exit status of the process.
        return run(argc, argv);
    } catch (const vqs::FatalError& error) {
        (void)vqs::platform::write_stderr(std::string("wyx: ") + error.what() + "\n");
    } catch (const std::exception& error) {
        (void)vqs::platform::write_stderr(std::string("wyx: ") + error.what() + "\n");
    }
    // Reached only after one of the handlers above has printed its message, since a normal return
    // leaves from inside the try block.
    return k_exit_unrecoverable;
}
