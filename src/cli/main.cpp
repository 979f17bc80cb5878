// wyx: the listener's command-line program.
#include <charconv>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/commands.hpp"
#include "platform/console.hpp"
#include "support/fatal_error.hpp"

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

struct Selected {
    std::function<int()> run;
};

void add_poll(CLI::App& app, Selected& selected) {
    auto* poll = app.add_subcommand("poll", "Run a listener for one agent in this process");
    auto args = std::make_shared<ListenArgs>();
    auto action = std::make_shared<std::string>();
    poll->add_option("id", args->id, "Listener id (names the perch, pulse file and spool)")
        ->required();
    poll->add_option("action", *action, "What to do; only \"listen\" exists")
        ->required()
        ->check(CLI::IsMember({"listen"}));
    poll->add_flag("--live", args->live, "Start in the \"live\" session state");
    poll->add_flag("--psyche", args->psyche,
                   "Start in the \"psyche\" session state (wins over --live)");
    poll->add_flag("--force", args->force,
                   "Skip the duplicate-listener check and re-initialise the perch");
    poll->add_option("--mode", args->mode, "Mode name for info.json and the status file")
        ->capture_default_str();
    poll->add_option("--interval-ms", args->interval_ms, "Longest wait of one loop iteration")
        ->check(k_positive_64)
        ->capture_default_str();
    poll->add_option("--session-id", args->session_id,
                     "Session id for info.json (default: WYX_SESSION_ID, else generated)");
    poll->add_option("--pulse-after", args->pulse_after_secs,
                     "Print PULSE_TRIGGER and stop this many seconds after start-up")
        ->check(k_unsigned_64);
    poll->add_flag("--exit-after-delivery", args->exit_after_delivery,
                   "Stop after the first batch of delivered messages");
    poll->callback([&selected, args] { selected.run = [args] { return listen(*args); }; });
}

void add_send(CLI::App& app, Selected& selected) {
    auto* send_app = app.add_subcommand(
        "send", "Send a message to an agent (its spool keeps it when it is not listening)");
    auto to = std::make_shared<std::string>();
    auto words = std::make_shared<std::vector<std::string>>();
    auto from = std::make_shared<std::optional<std::string>>();
    send_app->add_option("to", *to, "Recipient listener id")->required();
    send_app->add_option("text", *words, "Message text; the words are joined by single spaces")
        ->required();
    send_app->add_option("--from", *from, "Sender id, shown to the recipient as from=\"...\"");
    send_app->callback(
        [&selected, to, words, from] { selected.run = [=] { return send(*to, *words, *from); }; });
}

void add_pulse(CLI::App& app, Selected& selected) {
    auto* pulse_app = app.add_subcommand("pulse", "Plant a timed alarm for a listener");
    auto id = std::make_shared<std::string>();
    auto when = std::make_shared<std::string>();
    auto message = std::make_shared<std::string>();
    pulse_app->add_option("id", *id, "Listener id")->required();
    pulse_app
        ->add_option("when", *when,
                     "Epoch seconds (may be negative), +N[s|m|h] from now, or a local time "
                     "\"YYYY-MM-DD HH:MM[:SS]\" (or with T)")
        ->required();
    pulse_app->add_option("message", *message, "Alarm text")->required();
    pulse_app->footer(std::string("Prints the planted epoch seconds.\n\n") + k_exit_status_help);
    pulse_app->callback([&selected, id, when, message] {
        selected.run = [=] { return pulse(*id, *when, *message); };
    });
}

void add_peek(CLI::App& app, Selected& selected) {
    auto* peek_app = app.add_subcommand("peek", "Show a listener's undelivered spool messages");
    auto id = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    peek_app->add_option("id", *id, "Listener id")->required();
    peek_app->add_flag("--json", *json, "Print a JSON array of {id, from_id, body, created_at}");
    peek_app->callback([&selected, id, json] { selected.run = [=] { return peek(*id, *json); }; });
}

void add_agents(CLI::App& app, Selected& selected) {
    auto* agents_app = app.add_subcommand("agents", "List registered agents and their liveness");
    auto json = std::make_shared<bool>(false);
    agents_app->add_flag("--json", *json,
                         "Print a JSON array of {id, address, pid, started, alive}");
    agents_app->callback([&selected, json] { selected.run = [=] { return agents(*json); }; });
}

void add_stop(CLI::App& app, Selected& selected) {
    auto* stop_app = app.add_subcommand("stop", "Ask a running listener to stop (creates .stop)");
    auto id = std::make_shared<std::string>();
    stop_app->add_option("id", *id, "Listener id")->required();
    stop_app->callback([&selected, id] { selected.run = [=] { return stop(*id); }; });
}

int run(int argc, char** argv) {
    CLI::App app{"wyx: per-agent listener, messages and timed alarms (vqs v1.10.10)", "wyx"};
    app.footer(k_exit_status_help);  // subcommands copy the footer when they are added
    app.require_subcommand(1);
    Selected selected;
    add_poll(app, selected);
    add_send(app, selected);
    add_pulse(app, selected);
    add_peek(app, selected);
    add_agents(app, selected);
    add_stop(app, selected);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help is a "parse error" with status 0; everything else is a usage error.
        return app.exit(error) == 0 ? k_exit_success : k_exit_usage;
    }
    return selected.run ? selected.run() : k_exit_usage;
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
