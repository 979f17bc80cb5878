// wyx: the listener's command-line program.
#include <charconv>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"
#include "platform/console.hpp"
#include "support/fatal_error.hpp"
#include "support/version.hpp"
#include "wyx/new_alarm/pulse_file.hpp"

namespace {

using namespace vqs::cli;

// CLI11 wraps negative text into huge unsigned values and saturates on
// overflow; plain decimal digits that fit 64 bits are checked here instead.
const CLI::Validator k_unsigned_64(
    [](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
            return "expected a whole number from 0 to 18446744073709551615, got \"" + text + "\"";
        }
        return {};
    },
    "UINT64");

const CLI::Validator k_positive_64(
    [](std::string& text) -> std::string {
        std::string problem = k_unsigned_64(text);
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
    vqs::PollOptions listen;
    std::string action;
    std::string id;
    std::vector<std::string> words;
    std::optional<std::string> from;
    std::string when;
    std::string message;
    bool json = false;
    bool no_wait = false;
    std::optional<std::string> since;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> cancel;
    bool force = false;
    bool release = false;
    bool drop = false;
    bool all_hosts = false;
    vqs::BridgeOptions bridge;
    // Set by the callback of the subcommand that was given.
    std::function<int()> run;
};

void add_poll(CLI::App& app, Parsed& parsed) {
    auto* poll = app.add_subcommand("poll", "Run a listener for one agent in this process");
    vqs::PollOptions& args = parsed.listen;
    poll->add_option("id", args.wyx_id, "Listener id (names the perch, pulse file and spool)")
        ->required();
    poll->add_option("action", parsed.action, "What to do; only \"listen\" exists")
        ->required()
        ->check(CLI::IsMember({"listen"}));
    poll->add_flag("--live", args.live, "Start in the \"live\" session state");
    poll->add_flag("--psyche", args.psyche,
                   "Start in the \"psyche\" session state (wins over --live)");
    poll->add_flag("--force", args.force,
                   "Skip the duplicate-listener check and re-initialise the perch");
    poll->add_option("--mode", args.mode, "Mode name for info.json and the status file")
        ->capture_default_str();
    poll->add_option("--interval-ms", args.interval_ms, "Longest wait of one loop iteration")
        ->check(k_positive_64)
        ->capture_default_str();
    poll->add_option("--session-id", args.session_id,
                     "Session id for info.json (default: WYX_SESSION_ID, else generated)");
    poll->add_option("--pulse-after", args.pulse_after_secs,
                     "Print PULSE_TRIGGER and stop this many seconds after start-up")
        ->check(k_unsigned_64);
    poll->add_flag("--exit-after-delivery", args.exit_after_delivery,
                   "Stop after the first batch of delivered messages");
    poll->callback([&parsed] { parsed.run = [&parsed] { return listen(parsed.listen); }; });
}

void add_send(CLI::App& app, Parsed& parsed) {
    auto* send_app = app.add_subcommand(
        "send", "Send a message to an agent (its spool keeps it when it is not listening)");
    send_app->add_option("to", parsed.id, "Recipient listener id")->required();
    send_app
        ->add_option("text", parsed.words, "Message text; the words are joined by single spaces")
        ->required();
    send_app->add_option("--from", parsed.from,
                         "Sender id, shown to the recipient as from=\"...\"");
    send_app->callback([&parsed] {
        parsed.run = [&parsed] { return send(parsed.id, parsed.words, parsed.from); };
    });
}

void add_pulse(CLI::App& app, Parsed& parsed) {
    auto* pulse_app = app.add_subcommand("pulse", "Plant a timed alarm for a listener");
    pulse_app->add_option("id", parsed.id, "Listener id")->required();
    pulse_app
        ->add_option("when", parsed.when,
                     "Epoch seconds (may be negative), +N[s|m|h] from now, or a local time "
                     "\"YYYY-MM-DD HH:MM[:SS]\" (or with T)")
        ->required();
    pulse_app->add_option("message", parsed.message, "Alarm text")->required();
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
            return pulse(parsed.id, parsed.when, parsed.message, parsed.force);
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
    stop_app->callback(
        [&parsed] { parsed.run = [&parsed] { return stop(parsed.id, !parsed.no_wait); }; });
}

void add_log(CLI::App& app, Parsed& parsed) {
    auto* log_app = app.add_subcommand("log", "Show a listener's delivered messages, oldest first");
    log_app->add_option("id", parsed.id, "Listener id")->required();
    log_app->add_option("--since", parsed.since,
                        "Only messages created at or after WHEN (the forms of `wyx pulse`)");
    log_app->add_option("--limit", parsed.limit, "Only the newest N of them")->check(k_positive_64);
    log_app->add_flag("--json", parsed.json,
                      "Print a JSON array of {id, from_id, body, created_at}");
    log_app->footer(std::string("Shows what the spool keeps: messages that were queued before\n"
                                "they were printed, and fired alarms. A message printed at once\n"
                                "to an idle listener is not kept.\n\n") +
                    k_exit_status_help);
    log_app->callback([&parsed] {
        parsed.run = [&parsed] {
            return history(parsed.id, parsed.since, parsed.limit, parsed.json);
        };
    });
}

void add_alarms(CLI::App& app, Parsed& parsed) {
    auto* alarms_app = app.add_subcommand(
        "alarms", "List a listener's planted alarms, or cancel one with --cancel HANDLE");
    alarms_app->add_option("id", parsed.id, "Listener id")->required();
    auto* json = alarms_app->add_flag("--json", parsed.json,
                                      "Print a JSON array of {n, epoch, local, message, handle}");
    alarms_app
        ->add_option("--cancel", parsed.cancel,
                     "Take back the alarm with this handle (as wyx pulse printed it or wyx "
                     "alarms shows it); it will not fire")
        ->check(k_alarm_handle)
        ->excludes(json);
    alarms_app->footer(
        std::string("Alarms are listed in the order they were planted. A handle names one\n"
                    "alarm whatever fires or is cancelled before it: <epoch>-<hash> (hash:\n"
                    "six hex digits of the message; a repeat of the same epoch and message\n"
                    "gets -2, -3 ...), shown as the bare <epoch> while no other alarm has\n"
                    "that epoch. Both forms are accepted; a bare epoch that names several\n"
                    "alarms is refused. A pulse file that does not parse is reported (exit 1)\n"
                    "and left as it is.\n\n") +
        k_exit_status_help);
    alarms_app->callback([&parsed] {
        parsed.run = [&parsed] {
            return parsed.cancel ? cancel_alarm(parsed.id, *parsed.cancel)
                                 : list_alarms(parsed.id, parsed.json);
        };
    });
}

void add_held(CLI::App& app, Parsed& parsed) {
    auto* held_app = app.add_subcommand(
        "held", "List messages held from senders that could not be checked; release or drop them");
    held_app->add_option("id", parsed.id, "Listener id")->required();
    auto* json = held_app->add_flag(
        "--json", parsed.json, "Print a JSON array of {id, from_id, received_at, size, start}");
    auto* release =
        held_app
            ->add_flag("--release", parsed.release,
                       "Queue every held message in the spool: the listener prints each once "
                       "when its agent is idle")
            ->excludes(json);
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
                    "sent them.\n\n") +
        k_exit_status_help);
    held_app->callback([&parsed] {
        parsed.run = [&parsed] {
            if (parsed.release) return release_held_messages(parsed.id);
            if (parsed.drop) return drop_held_messages(parsed.id);
            return show_held(parsed.id, parsed.json);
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
    bridge_app
        ->add_option("--password-file", b.password_file, "File whose first line is the password")
        ->needs(user);
    bridge_app->add_option("--tls-ca", b.tls_ca, "CA certificates to check the server with (TLS)");
    creds->excludes(nkey)->excludes(user);
    nkey->excludes(user);
    bridge_app->footer(
        std::string("Runs in the foreground until Ctrl-C or SIGTERM. Without credentials only a\n"
                    "server on this machine (loopback) is used. See docs/bridge.md.\n\n") +
        k_exit_status_help);
    bridge_app->callback([&parsed] { parsed.run = [&parsed] { return bridge(parsed.bridge); }; });
}

int run(int argc, char** argv) {
    Parsed parsed;
    CLI::App app{std::string("wyx: per-agent listener, messages and timed alarms (") +
                     vqs::k_version_text + ")",
                 "wyx"};
    app.set_version_flag("--version", vqs::k_version_text, "Print the version text and exit");
    app.footer(k_exit_status_help);  // subcommands copy the footer when they are added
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
    add_bridge(app, parsed);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help is a "parse error" with status 0; everything else is a usage error.
        return app.exit(error) == 0 ? k_exit_success : k_exit_usage;
    }
    return parsed.run ? parsed.run() : k_exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
    vqs::platform::configure_standard_streams();
    try {
        return run(argc, argv);
    } catch (const vqs::FatalError& error) {
        (void)vqs::platform::write_stderr(std::string("wyx: ") + error.what() + "\n");
    } catch (const std::exception& error) {
        (void)vqs::platform::write_stderr(std::string("wyx: ") + error.what() + "\n");
    }
    return k_exit_unrecoverable;
}
