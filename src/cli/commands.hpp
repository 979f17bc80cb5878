// The actions behind the `wyx` subcommands. Argument parsing lives in
// main.cpp; each action validates its listener ids first, so a bad id
// creates nothing, and returns the process exit status. FatalError from the
// library passes through to main.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vqs/poll.hpp>
#include "bridge/bridge.hpp"

namespace vqs::cli {

// Exit statuses of the program (also the listener's, which run_poll returns).
inline constexpr int k_exit_success = 0;         // success, orderly listener stop
inline constexpr int k_exit_failure = 1;         // duplicate listener, endpoint or action failure
inline constexpr int k_exit_usage = 2;           // bad arguments, bad listener id
inline constexpr int k_exit_unrecoverable = 70;  // "wyx: <message>" on standard error
// Standard output's reader went away (`wyx alarms --all | head -1`): the
// command ends at once and quietly, with the status a shell shows for a
// program ended by SIGPIPE (128 + 13), as the usual tools do.
inline constexpr int k_exit_closed_pipe = 141;

// The exit-status table shown below every --help.
extern const char* const k_exit_status_help;

// Runs the listener in this process; its status is the process's.
int listen(const PollOptions& options);

// The words joined by single spaces.
std::string join_words(const std::vector<std::string>& words);

struct SendRequest {
    std::string to;
    std::vector<std::string> words;  // {"-"}: standard input
    std::optional<std::string> from;
    std::optional<std::string> file;  // the body is this file's text
    bool quiet = false;               // print nothing but errors
    bool json = false;                // the outcome as {"to","outcome"} on standard output
};

// send_message with the body from the words (joined by single spaces), from
// standard input ("-", or no words while standard input is not a terminal)
// or from `file` (one final line break of those two dropped). Says on
// standard error whether the message was delivered or queued, and warns
// first when the home has never seen the recipient. Exit 2 for a body that
// is not valid UTF-8, too big for one frame, missing or given twice; 1 when
// the message went nowhere.
int send(const SendRequest& request);

// Plants one alarm; prints its handle on standard output (the epoch seconds
// when no other alarm has that epoch). Exit 1 when the alarm was not
// planted, the pulse file that does not parse included; with `force` such
// a file is first moved aside (where to is said on standard error).
// A `when` before the present is refused (exit 2) unless `allow_past`.
int pulse(std::string_view id, std::string_view when, std::string_view message, bool force,
          bool allow_past = false);

// The reading commands (peek, alarms, held) create nothing: for an id the
// home has never seen they say so on standard error, list nothing and exit 0.

// The undelivered spool rows of `id`: a table, or a JSON array of
// {"id","from_id","body","created_at"}.
int peek(std::string_view id, bool json);

// The registry rows with whether each process is alive: a table, or a JSON
// array of {"id","address","pid","started","alive"}. With `all_hosts`, also
// the agents of other hosts as this home's bridge last saw them: a table of
// HOST and ID, or a JSON array of {"host","id","seen_at"}.
int agents(bool json, bool all_hosts = false);

// The options of `wyx bridge` (bridge/bridge.hpp) as the command line gave
// them, with local ids checked as the command line checks them. The program
// links the run_bridge it has: the bridge itself (wyx-bridge), or the one
// that starts that program in its place (wyx).
BridgeOptions bridge_options(BridgeOptions given);

// How long `wyx stop` waits for the listener to end.
inline constexpr std::chrono::seconds k_stop_wait{10};

// Creates the perch's ".stop" marker; the listener ends at its next
// iteration (one still starting up, when its loop begins). Fails (exit 1),
// creating nothing, when no live listener serves the id (no perch, and no
// running process named by info.json, the registry row or the `status`
// line). With `wait`, returns once every such process has ended (exit 0;
// a `.stop` it did not take is removed), or after k_stop_wait with a
// message and exit 1, the `.stop` left for the listener to find.
int stop(std::string_view id, bool wait = true);

// `wyx log`: the delivered history of `id`, oldest first; only messages
// created at or after `since` (a time as parse_when reads it for
// WhenUse::since) and, with `limit`, the newest `limit` of those. A table,
// or a JSON array of {"id","from_id","body","created_at"} (the form of
// `wyx peek --json`). An id without a spool creates nothing: a note on
// standard error, exit 0. With `follow`, the newest k_follow_tail rows
// (or `limit`) and then every message delivered later, until SIGINT or
// SIGTERM (exit 0); --json then prints one object per line.
inline constexpr std::int64_t k_follow_tail = 10;
inline constexpr std::chrono::milliseconds k_follow_period{200};
int history(std::string_view id, const std::optional<std::string>& since,
            std::optional<std::uint64_t> limit, bool json, bool follow = false);

// `wyx alarms`: the alarms planted for `id`, in file order, with their
// handles: a table, or a JSON array of {"n","epoch","local","message",
// "handle"}. Exit 1 when the pulse file does not parse or cannot be read.
int list_alarms(std::string_view id, bool json);

// `wyx alarms --all`: the alarms of every pulse file in the home, soonest
// first (ties in id, then file order): a table, or a JSON array of
// {"id","epoch","local","message","handle"}. A pulse file that does not
// parse is reported and skipped (exit 1 after listing the others).
int list_all_alarms(bool json);

// `wyx completion --ids`: the ids the home knows, one a line.
int print_known_ids();

// Writes `text` to standard output; the status to end with (0; 141 when the
// reader went away, quietly; 1 with a message for another failure).
int write_output(std::string_view text);

// `wyx alarms --cancel HANDLE`: takes back the alarm that `handle` names and
// prints it. Fails (exit 1) when no alarm or several have the handle, or
// the pulse file cannot be changed safely; exit 2 for text that is no handle.
int cancel_alarm(std::string_view id, std::string_view handle);

// `wyx held`: the messages kept in the hold of `id` (senders that closed
// before their owner could be checked), oldest first: a table, or a JSON
// array of {"id","from_id","received_at","size","start"}. Only the start of
// each text is shown: a held text is not known to come from this user, and
// whoever reads the listing may be the agent.
int show_held(std::string_view id, bool json);

// `wyx held --release`: every held message queued in the spool, so the
// listener prints each once when its agent is idle. `wyx held --drop`:
// every held message discarded. Exit 1 when the hold or spool failed.
int release_held_messages(std::string_view id);
int drop_held_messages(std::string_view id);

}  // namespace vqs::cli
