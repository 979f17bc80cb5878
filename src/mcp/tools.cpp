// The tools of `wyx mcp`, each a thin layer over the library calls that the
// `wyx` commands make.
#include "mcp/tools.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include <vqs/pulse_file.hpp>
#include <vqs/result.hpp>
#include <vqs/send.hpp>
#include "cli/listener_id.hpp"
#include "cli/when.hpp"
#include "common/now.hpp"
#include "common/registry/registry.hpp"
#include "common/spool/held.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "common/wyxery/local_time.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"

namespace vqs::mcp {
namespace {

using cli::quoted_id;

// ---- results ----------------------------------------------------------------

ToolOutcome failure(std::string text) {
    // The structured value keeps its default; call_tool does not send it when is_error is set.
    ToolOutcome outcome;
    outcome.text = std::move(text);
    outcome.is_error = true;
    return outcome;
}

// A success: the summary, then the result as JSON, so that a client that
// shows only text still has every field.
ToolOutcome success(std::string summary, Json structured) {
    ToolOutcome outcome;
    // The text has to be made before structured is moved away on the next line.
    outcome.text = std::move(summary) + "\n" + to_line(structured);
    outcome.structured = std::move(structured);
    return outcome;
}

// Gives "0 planted alarms", "1 planted alarm", "2 planted alarms". The noun must therefore be one
// that forms its plural with a plain "s".
std::string count_text(std::size_t n, std::string_view what) {
    return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

// ---- arguments ----------------------------------------------------------------

std::optional<std::string> optional_string(const Json& arguments, const char* name) {
    // Absent means none, but a value of another type, null included, makes get() throw.
    // check_arguments has ruled that out before a tool runs.
    const auto it = arguments.find(name);
    if (it == arguments.end()) return std::nullopt;
    return it->get<std::string>();
}

// at() throws when the name is missing; check_arguments guarantees that it is there, provided the
// tool's table entry marks the argument as required.
std::string required_string(const Json& arguments, const char* name) {
    return arguments.at(name).get<std::string>();
}

// An id that the library may join into paths, or the problem with it.
Result<std::string> checked_id(std::string id, std::string_view what) {
    // The id comes back unchanged when it is valid. Otherwise the message starts with `what`, so
    // that the client learns which argument was wrong.
    const Status valid = cli::validate_listener_id(id);
    if (!valid)
        return Error(ErrorKind::invalid_input, std::string(what) + ": " + valid.error().message);
    return id;
}

// The agent an argument names, or else the one the server speaks for.
Result<std::string> agent_argument(const Json& arguments, const ToolContext& context,
                                   const char* name = "agent") {
    // An argument that is given wins over the server's own agent. An empty string counts as given:
    // it goes on to the id check and is not replaced by the default.
    std::optional<std::string> agent = optional_string(arguments, name);
    if (!agent) agent = context.as;
    if (!agent) {
        return Error(ErrorKind::invalid_input, std::string("no agent given: pass \"") + name +
                                                   "\" (this server was started without --as)");
    }
    return checked_id(std::move(*agent), std::string("\"") + name + "\"");
}

// ---- shared pieces of the output schemas ---------------------------------------

Json object_schema(Json properties, std::vector<std::string> required) {
    // Taking the names as a vector makes "required" an array even for a single name such as
    // {"agents"}, where nested braces handed to Json could be read in another way.
    return {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", std::move(required)}};
}

Json typed(const char* type, const char* description) {
    return {{"type", type}, {"description", description}};
}

Json array_of(Json items, const char* description) {
    return {{"type", "array"}, {"description", description}, {"items", std::move(items)}};
}

// Published by peek_messages and read_log as the shape of each row. All four members are required,
// so message_json must write every one of them.
Json message_schema() {
    return object_schema({{"id", typed("integer", "Row id in the agent's spool")},
                          {"from_id", typed("string", "Sender id; empty when anonymous")},
                          {"body", typed("string", "Message text")},
                          {"created_at", typed("integer", "When it was stored (epoch seconds)")}},
                         {"id", "from_id", "body", "created_at"});
}

// The member names and types must stay in step with message_schema, since the client may validate
// the result against it.
Json message_json(const SpoolMessage& row) {
    return {{"id", row.id},
            {"from_id", row.from_id},
            {"body", row.body},
            {"created_at", row.created_at}};
}

// Shared by plant_alarm, list_alarms and cancel_alarm, so that an alarm looks the same wherever it
// is returned. A change here has to be matched in alarm_json.
Json alarm_schema() {
    return object_schema({{"agent", typed("string", "The listener the alarm belongs to")},
                          {"handle", typed("string", "Names the alarm for cancel_alarm")},
                          {"epoch", typed("integer", "When it fires (epoch seconds)")},
                          {"due_local", typed("string", "When it fires, in local time")},
                          {"message", typed("string", "The alarm text")}},
                         {"agent", "handle", "epoch", "due_local", "message"});
}

// The handle is passed separately because it does not come from the record: plant_alarm and
// cancel_alarm return it, and the listing gets it from alarm_handles.
Json alarm_json(std::string_view agent, std::string_view handle, const AlarmRecord& record) {
    return {{"agent", agent},
            {"handle", handle},
            {"epoch", record.epoch},
            {"due_local", local_time_or_epoch(record.epoch)},
            {"message", record.message}};
}

// ---- the tools ----------------------------------------------------------------

ToolOutcome send_message_tool(const Json& arguments, const ToolContext& context) {
    const auto to = checked_id(required_string(arguments, "to"), "\"to\"");
    if (!to) return failure(to.error().message);
    // The sender is the "from" argument, else the server's agent, else empty for anonymous. An
    // explicit "" therefore sends anonymously even when the server has an agent of its own.
    std::string from = optional_string(arguments, "from").value_or(context.as.value_or(""));
    // Empty is the mark of an anonymous sender and not an id, so it skips the check.
    if (!from.empty()) {
        const auto checked = checked_id(from, "\"from\"");
        if (!checked) return failure(checked.error().message);
    }
    const std::string text = required_string(arguments, "text");
    // A listener drops a frame that is not UTF-8 while a spool would keep
    // it: refused before anything is sent.
    if (!is_valid_utf8(text)) return failure("the message text is not valid UTF-8");
    // Success covers three outcomes; only an error means that the message was not accepted at all.
    // The switch below words each outcome for the reader of the summary.
    const auto sent = send_message(*to, from, text);
    if (!sent) {
        return failure("message to " + quoted_id(*to) + " not delivered: " + sent.error().message);
    }
    std::string summary;
    switch (*sent) {
        case SendOutcome::delivered:
            summary = "Delivered to the listener of " + quoted_id(*to) +
                      ", which puts it into its agent's input (at once, or when the agent is "
                      "next idle).";
            break;
        case SendOutcome::queued:
            summary = "Queued in the spool of " + quoted_id(*to) +
                      ": its listener prints it when its agent is idle (no listener runs for it "
                      "now, or it did not answer).";
            break;
        case SendOutcome::forwarded:
            summary =
                "Forwarded: committed to this home's bridge outbox; the bridge carries it "
                "to the listener of " +
                quoted_id(*to) + " on that host.";
            break;
    }
    // Reports the sender actually used, so a client that left out "from" can see which default
    // applied.
    return success(std::move(summary),
                   {{"to", *to}, {"from", from}, {"outcome", send_outcome_name(*sent)}});
}

ToolOutcome plant_alarm_tool(const Json& arguments, const ToolContext& context) {
    const auto agent = agent_argument(arguments, context);
    if (!agent) return failure(agent.error().message);
    const std::string when = required_string(arguments, "when");
    // The contains() test must come first: arguments is const, and operator[] on a const object
    // requires the key to exist.
    const bool allow_past = arguments.contains("allow_past") && arguments["allow_past"].get<bool>();
    // Relative forms are resolved against the clock at this moment, so "+90s" counts from the
    // handling of the call.
    const auto epoch =
        cli::parse_when(when, now_secs(), cli::WhenOptions{.allow_past = allow_past});
    if (!epoch) {
        std::string problem = epoch.error().message;
        // Recognises the case by the end of the error text. If parse_when words that error
        // differently, the hint about allow_past disappears without any other sign.
        if (!allow_past && problem.ends_with("is in the past")) {
            problem += " (set allow_past to plant it anyway: it then fires at once)";
        }
        return failure(std::move(problem));
    }
    const std::string message = required_string(arguments, "message");
    // Turns a FatalError into an ordinary error value, so that it is reported below with the
    // agent's name and "not planted" instead of by the general handler in call().
    const auto planted = [&]() -> Result<PlantedAlarm> {
        try {
            return plant_alarm(*agent, *epoch, message, OnDamagedFile::refuse);
        } catch (const FatalError& error) {
            return Error(ErrorKind::other, error.what());
        }
    }();
    if (!planted) {
        std::string problem =
            "alarm for " + quoted_id(*agent) + " not planted: " + planted.error().message;
        // Only damaged data gets this advice. Planting was asked to refuse a damaged file, so the
        // alarms in it are still there for someone to recover.
        if (planted.error().kind == ErrorKind::invalid_data) {
            problem +=
                "; the file is left as it is: mend it, or plant with wyx pulse --force to "
                "move it aside";
        }
        return failure(std::move(problem));
    }
    // Rebuilt from the inputs so that alarm_json can be used; the handle is the one part that has
    // to come from the planting itself.
    const AlarmRecord record{message, *epoch};
    Json result = alarm_json(*agent, planted->handle, record);
    // Reads "due_local" out of result, so the summary must be complete before result is moved into
    // success().
    std::string summary = "Alarm planted for " + quoted_id(*agent) + ", due " +
                          result["due_local"].get<std::string>() + ", handle " + planted->handle +
                          ".";
    return success(std::move(summary), std::move(result));
}

ToolOutcome list_alarms_tool(const Json& arguments, const ToolContext&) {
    std::vector<std::string> agents;
    // This tool does not fall back on the server's agent: leaving out "agent" asks for the alarms
    // of everyone.
    const bool one = arguments.contains("agent");
    if (one) {
        const auto agent = checked_id(required_string(arguments, "agent"), "\"agent\"");
        if (!agent) return failure(agent.error().message);
        agents.push_back(*agent);
    } else {
        for (auto& id : pulse_file_ids()) {
            // Ids found on disk are checked like those from a client, and a file whose name gives
            // no valid id is skipped without a report.
            if (cli::validate_listener_id(id)) agents.push_back(std::move(id));
        }
    }
    Json alarms = Json::array();
    Json unreadable = Json::array();
    for (const auto& agent : agents) {
        const auto path = pulse_file_path(agent);
        const auto snapshot = load_pulse_file(path);
        if (snapshot.damage) {
            const std::string problem = describe_damage(path, *snapshot.damage);
            // Damage is handled according to the question. For one named agent it is the whole
            // answer and a failure; in a listing of everyone it becomes an entry in "unreadable",
            // and the other agents are still listed.
            if (one) {
                return failure("cannot list the alarms of " + quoted_id(agent) + ": " + problem);
            }
            unreadable.push_back({{"agent", agent}, {"problem", problem}});
            continue;
        }
        // Handles are made from the complete list of records and matched by position: handles[i]
        // belongs to records[i]. Filtering or sorting the records between the two steps would give
        // alarms the wrong handles.
        const auto handles = alarm_handles(snapshot.records);
        for (std::size_t i = 0; i < snapshot.records.size(); ++i) {
            alarms.push_back(alarm_json(agent, handles[i], snapshot.records[i]));
        }
    }
    // The counts are taken before the arrays are moved. Three alarms and two damaged files give "3
    // planted alarms. 2 pulse files could not be read."
    std::string summary = count_text(alarms.size(), "planted alarm") +
                          (one ? " for " + quoted_id(agents.front()) : std::string()) + ".";
    if (!unreadable.empty()) {
        summary += " " + count_text(unreadable.size(), "pulse file") + " could not be read.";
    }
    return success(std::move(summary),
                   {{"alarms", std::move(alarms)}, {"unreadable", std::move(unreadable)}});
}

ToolOutcome cancel_alarm_tool(const Json& arguments, const ToolContext& context) {
    // Unlike list_alarms, this falls back on the server's own agent, and fails when there is none;
    // a cancellation always concerns a single agent.
    const auto agent = agent_argument(arguments, context);
    if (!agent) return failure(agent.error().message);
    const std::string handle = required_string(arguments, "handle");
    const auto removed = cancel_alarm(*agent, handle);
    if (!removed) {
        // The handle is free text from the client, which no check has restricted, so control
        // characters are escaped before it is put into the message.
        return failure("cannot cancel alarm " + escape_controls(handle) + " of " +
                       quoted_id(*agent) + ": " + removed.error().message);
    }
    // Built from what was removed and not from the argument, so the client gets the message and
    // due time of the cancelled alarm.
    Json result = alarm_json(*agent, removed->handle, removed->record);
    std::string summary =
        "Cancelled alarm " + removed->handle + " of " + quoted_id(*agent) + "; it will not fire.";
    return success(std::move(summary), std::move(result));
}

ToolOutcome list_agents_tool(const Json&, const ToolContext&) {
    const auto rows = list_agents(wyxery_dir());
    if (!rows) return failure("cannot read the agent registry: " + rows.error().message);
    Json agents = Json::array();
    std::size_t alive = 0;
    for (const auto& row : *rows) {
        // Asked once per row, so that the entry and the total in the summary cannot disagree if
        // the process ends in the meantime.
        const bool is_alive = agent_alive(row);
        alive += is_alive ? 1 : 0;
        Json entry = {{"id", row.id}, {"address", row.address}};
        // The member is written even when no pid is known, as null, because the output schema
        // requires "pid" and allows integer or null.
        entry["pid"] = row.pid ? Json(*row.pid) : Json(nullptr);
        entry["started"] = row.started;
        entry["alive"] = is_alive;
        agents.push_back(std::move(entry));
    }
    std::string summary =
        count_text(rows->size(), "registered agent") + ", " + std::to_string(alive) + " alive.";
    return success(std::move(summary), {{"agents", std::move(agents)}});
}

// The rows read from an agent's spool as a tool result: "<n> <what>s<where>
// <agent>." and {"agent", "messages"}, or the error of the read.
template <class Rows>
ToolOutcome spool_rows_outcome(const std::string& agent, const Result<Rows>& rows,
                               std::string_view what, std::string_view where) {
    // Shared by peek_messages and read_log, which differ only in the read they make and in their
    // wording. A failed read becomes a failure and is never shown as an empty list.
    if (!rows) {
        return failure("cannot read the spool of " + quoted_id(agent) + ": " +
                       rows.error().message);
    }
    // An empty spool is a success with an empty "messages" array and a summary that begins with
    // "0".
    Json messages = Json::array();
    for (const auto& row : *rows) messages.push_back(message_json(row));
    std::string summary =
        count_text(rows->size(), what) + std::string(where) + quoted_id(agent) + ".";
    return success(std::move(summary), {{"agent", agent}, {"messages", std::move(messages)}});
}

ToolOutcome peek_messages_tool(const Json& arguments, const ToolContext& context) {
    const auto agent = agent_argument(arguments, context);
    if (!agent) return failure(agent.error().message);
    // The leading space in " for " is needed, since the parts of the summary are joined without
    // separators.
    return spool_rows_outcome(*agent, peek_undelivered(*agent, wyxery_dir()), "undelivered message",
                              " for ");
}

ToolOutcome read_log_tool(const Json& arguments, const ToolContext& context) {
    const auto agent = agent_argument(arguments, context);
    if (!agent) return failure(agent.error().message);
    // The smallest value serves as "no lower bound", so the read below needs no separate case for
    // a missing "since".
    std::int64_t since = std::numeric_limits<std::int64_t>::min();
    if (const auto text = optional_string(arguments, "since")) {
        // The since mode is passed because this time looks back into the log, while plant_alarm
        // parses a time that is meant to lie ahead.
        const auto parsed =
            cli::parse_when(*text, now_secs(), cli::WhenOptions{.use = cli::WhenUse::since});
        if (!parsed) return failure("\"since\": " + parsed.error().message);
        since = *parsed;
    }
    std::optional<std::int64_t> limit;
    // JSON integers may exceed the signed range. 9223372036854775808 is cut to
    // 9223372036854775807; a plain cast would make it negative. Without the argument, limit stays
    // empty.
    if (const auto it = arguments.find("limit"); it != arguments.end()) {
        // check_arguments let through whole numbers of at least 1 only.
        limit = it->is_number_unsigned()
                    ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                          it->get<std::uint64_t>(),
                          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                    : it->get<std::int64_t>();
    }
    return spool_rows_outcome(*agent, list_delivered(*agent, wyxery_dir(), since, limit),
                              "delivered message", " in the log of ");
}

ToolOutcome list_held_tool(const Json& arguments, const ToolContext& context) {
    const auto agent = agent_argument(arguments, context);
    if (!agent) return failure(agent.error().message);
    const auto rows = list_held(*agent, wyxery_dir());
    if (!rows) {
        return failure("cannot read the hold of " + quoted_id(*agent) + ": " +
                       rows.error().message);
    }
    Json held = Json::array();
    // Only the start of each body is passed on, as the sender was not verified; "size" lets the
    // reader see how much text there is.
    for (const auto& row : *rows) {
        held.push_back({{"id", row.id},
                        {"from_id", row.from_id},
                        {"received_at", row.received_at},
                        {"size", row.size},
                        {"start", held_start(row.body)}});
    }
    // The warning is added only when something is held; an empty hold gives just "0 held messages
    // for" and the agent.
    std::string summary = count_text(rows->size(), "held message") + " for " + quoted_id(*agent) +
                          (rows->empty() ? "." : "; release them only if you know who sent them.");
    return success(std::move(summary), {{"agent", *agent}, {"held", std::move(held)}});
}

ToolOutcome release_held_tool(const Json& arguments, const ToolContext& context) {
    const auto agent = agent_argument(arguments, context);
    if (!agent) return failure(agent.error().message);
    // Takes no row ids: a release covers the agent's whole hold. list_held is the way to look at
    // the messages beforehand.
    const auto released = release_held(*agent, wyxery_dir());
    if (!released) {
        return failure("cannot release the hold of " + quoted_id(*agent) + ": " +
                       released.error().message);
    }
    // The count comes from the release itself, so it is right even if the hold changed after the
    // client last listed it.
    std::string summary = "Released " + count_text(*released, "held message") + " of " +
                          quoted_id(*agent) +
                          " to its spool: its listener prints each once when its agent is idle.";
    return success(std::move(summary), {{"agent", *agent}, {"released", *released}});
}

// ---- the table ----------------------------------------------------------------

const char* const k_agent_default =
    "Listener id of the agent; defaults to the agent this server speaks for (--as).";

// Tells the model which forms it may write, so it must match what cli::parse_when accepts. The
// "since" argument of read_log has its own, shorter description.
const char* const k_when_forms =
    "Epoch seconds (\"1767225600\"), a delay from now (\"+90\", \"+90s\", \"+10m\", \"+2h\", "
    "\"+1d\", \"+1h30m\"), a local time of day (\"17:30\": today, or tomorrow once it has "
    "passed), \"tomorrow 09:00\", a local date and time (\"2026-12-18 17:30\", "
    "\"2026-12-18T17:30:00\"), or ISO 8601 with a zone (\"2026-12-18T16:30:00Z\", "
    "\"2026-12-18T17:30+01:00\").";

// An entry holds the name, title, description, arguments, output schema, the read-only and
// destructive flags, and the function to run. The two flags are bare booleans side by side, so
// swapping them still compiles. Clients see the tools in the order of this table.
std::vector<Tool> make_tools() {
    std::vector<Tool> table;
    // The enum must list each name that send_outcome_name can return for the outcomes above; a new
    // outcome needs a change here as well as in the switch of send_message_tool.
    table.push_back(
        {"send_message",
         "Send a message to an agent",
         "Send a text message to another agent by its listener id. If the agent's listener is "
         "running, the message is put into that agent's input (outcome \"delivered\"); otherwise "
         "it is queued in the agent's spool and printed when its listener next runs and the "
         "agent is idle (outcome \"queued\"). Either way it is not lost. Use list_agents to see "
         "which agents exist and are alive.",
         {{"to", ArgumentType::string, true, "Listener id of the recipient agent."},
          {"text", ArgumentType::string, true, "The message text (UTF-8)."},
          {"from", ArgumentType::string, false,
           "Sender id shown to the recipient, who can reply to it; defaults to the agent this "
           "server speaks for (--as), else anonymous."}},
         object_schema({{"to", typed("string", "The recipient")},
                        {"from", typed("string", "The sender id used; empty when anonymous")},
                        {"outcome",
                         {{"type", "string"},
                          {"enum", {"delivered", "queued", "forwarded"}},
                          {"description", "Where the message went"}}}},
                       {"to", "from", "outcome"}),
         false,
         false,
         send_message_tool});
    // "when" and "message" are read with required_string, so they must stay marked as required.
    // "allow_past" is optional, and leaving it out means false.
    table.push_back(
        {"plant_alarm",
         "Plant a timed alarm",
         "Plant a timed alarm (a reminder) for an agent: when it falls due, the agent's listener "
         "puts the alarm's message into the agent's input. Returns the alarm's handle, which "
         "cancel_alarm takes. Use it to wake yourself up later, to check on a long job or to "
         "remind another agent.",
         {{"when", ArgumentType::string, true,
           std::string("When the alarm fires: ") + k_when_forms},
          {"message", ArgumentType::string, true, "The alarm text the agent will read."},
          {"agent", ArgumentType::string, false, k_agent_default},
          {"allow_past", ArgumentType::boolean, false,
           "Plant it even when the time has passed (it then fires at once). Without it such "
           "a time is refused."}},
         alarm_schema(),
         false,
         false,
         plant_alarm_tool});
    // "agent" carries its own description instead of k_agent_default, because leaving it out here
    // means every agent. "unreadable" is a required member and is an empty array when all files
    // were read.
    table.push_back(
        {"list_alarms",
         "List planted alarms",
         "List the alarms that are planted and have not fired yet, with their handles and due "
         "times, in the order they were planted. Give agent for one agent's alarms; omit it to "
         "list the alarms of every agent.",
         {{"agent", ArgumentType::string, false,
           "Listener id of one agent; omit to list every agent's alarms."}},
         object_schema(
             {{"alarms", array_of(alarm_schema(), "The planted alarms")},
              {"unreadable",
               array_of(object_schema({{"agent", typed("string", "Whose pulse file")},
                                       {"problem", typed("string", "Why it cannot be read")}},
                                      {"agent", "problem"}),
                        "Pulse files whose alarms cannot be had (left as they are)")}},
             {"alarms", "unreadable"}),
         true,
         false,
         list_alarms_tool});
    // The only entry marked destructive: a cancelled alarm is gone from the plan, and clients may
    // ask their user before such a call.
    table.push_back(
        {"cancel_alarm",
         "Cancel an alarm",
         "Cancel a planted alarm by its handle (as plant_alarm returned it or list_alarms shows "
         "it), so that it never fires. Returns the alarm that was cancelled.",
         {{"handle", ArgumentType::string, true,
           "The alarm's handle: \"<epoch>\" or \"<epoch>-<6 hex digits>[-N]\"."},
          {"agent", ArgumentType::string, false, k_agent_default},
          {"allow_past", ArgumentType::boolean, false,
           "Plant it even when the time has passed (it then fires at once). Without it such "
           "a time is refused."}},
         alarm_schema(),
         false,
         true,
         cancel_alarm_tool});
    // The empty argument list makes check_arguments refuse any argument at all. The type of "pid"
    // is a pair because list_agents_tool writes null when no process id is known.
    table.push_back(
        {"list_agents",
         "List agents",
         "List the agents whose listeners registered in this home, with their endpoint, process "
         "id, start time and whether the process is alive. An agent that is alive gets messages "
         "at once; others get them queued.",
         {},
         object_schema(
             {{"agents", array_of(object_schema({{"id", typed("string", "Listener id")},
                                                 {"address", typed("string", "Loopback endpoint")},
                                                 {"pid",
                                                  {{"type", {"integer", "null"}},
                                                   {"description", "Listener process id"}}},
                                                 {"started", typed("string", "When it started")},
                                                 {"alive", typed("boolean", "Whether it runs")}},
                                                {"id", "address", "pid", "started", "alive"}),
                                  "Registered agents, by id")}},
             {"agents"}),
         true,
         false,
         list_agents_tool});
    // Marked read-only because peeking leaves the messages undelivered; the listener still prints
    // them later.
    table.push_back(
        {"peek_messages",
         "Peek at undelivered messages",
         "Show the messages waiting in an agent's spool that its listener has not printed yet, "
         "oldest first, without taking them.",
         {{"agent", ArgumentType::string, false, k_agent_default}},
         object_schema({{"agent", typed("string", "Whose spool")},
                        {"messages", array_of(message_schema(), "Undelivered, oldest first")}},
                       {"agent", "messages"}),
         true,
         false,
         peek_messages_tool});
    // "limit" is the one integer argument in the table. describe() publishes its minimum of 1 and
    // check_arguments enforces it, and read_log_tool relies on that.
    table.push_back(
        {"read_log",
         "Read an agent's message log",
         "Read the messages an agent's spool keeps after delivery (those that were queued before "
         "they were printed, and fired alarms), oldest first. A message printed at once to an "
         "idle listener is not kept.",
         {{"agent", ArgumentType::string, false, k_agent_default},
          {"since", ArgumentType::string, false,
           "Only messages stored at or after this moment: epoch seconds (\"1767225600\") or a "
           "local date and time (\"2026-12-18 09:00\")."},
          {"limit", ArgumentType::integer, false, "Only the newest N of them (N >= 1)."}},
         object_schema({{"agent", typed("string", "Whose log")},
                        {"messages", array_of(message_schema(), "Delivered, oldest first")}},
                       {"agent", "messages"}),
         true,
         false,
         read_log_tool});
    // The row members must match those that list_held_tool writes, which has no shared helper like
    // message_json: a new member has to be added in both places.
    table.push_back(
        {"list_held",
         "List held messages",
         "List the messages an agent's listener held back because their sender closed before it "
         "could be checked to be this user. Only the start of each text is shown, since the "
         "sender is unknown. Release them with release_held only if you know who sent them.",
         {{"agent", ArgumentType::string, false, k_agent_default}},
         object_schema(
             {{"agent", typed("string", "Whose hold")},
              {"held",
               array_of(object_schema({{"id", typed("integer", "Row id in the hold")},
                                       {"from_id", typed("string", "Claimed sender; may be empty")},
                                       {"received_at", typed("integer", "Epoch seconds")},
                                       {"size", typed("integer", "Bytes of the text")},
                                       {"start", typed("string", "Start of the text")}},
                                      {"id", "from_id", "received_at", "size", "start"}),
                        "Held messages, oldest first")}},
             {"agent", "held"}),
         true,
         false,
         list_held_tool});
    // Not read-only, since it moves messages from the hold to the spool, from where they reach the
    // agent's input. The description therefore repeats the condition for doing so.
    table.push_back(
        {"release_held",
         "Release held messages",
         "Queue every held message of an agent in its spool, so that its listener puts each one "
         "into the agent's input once, when the agent is idle. Do this only for messages you "
         "know come from this user.",
         {{"agent", ArgumentType::string, false, k_agent_default}},
         object_schema({{"agent", typed("string", "Whose hold")},
                        {"released", typed("integer", "How many were queued")}},
                       {"agent", "released"}),
         false,
         false,
         release_held_tool});
    return table;
}

// Gives the JSON Schema names of the types. The switch has no default, so a compiler can warn when
// a new type is not handled; the final return only serves a value outside the enumeration.
const char* type_name(ArgumentType type) {
    switch (type) {
        case ArgumentType::string:
            return "string";
        case ArgumentType::integer:
            return "integer";
        case ArgumentType::boolean:
            return "boolean";
    }
    return "string";
}

}  // namespace

const std::vector<Tool>& tools() {
    // Built on the first call and kept until the program ends. The table never changes afterwards,
    // so the pointers that find_tool returns into it stay valid.
    static const std::vector<Tool> table = make_tools();
    return table;
}

// The comparison is exact, including case. No match gives null, which call_tool must test before
// it uses the tool.
const Tool* find_tool(std::string_view name) {
    const auto& table = tools();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [name](const Tool& tool) { return tool.name == name; });
    return it == table.end() ? nullptr : &*it;
}

Json describe(const Tool& tool) {
    // The input schema is derived from the same argument table that check_arguments reads, so what
    // is published and what is enforced cannot drift apart in names, types or required arguments.
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& argument : tool.arguments) {
        Json property = {{"type", type_name(argument.type)}, {"description", argument.description}};
        // Repeats the bound that check_arguments applies to every integer argument; change one and
        // the other has to follow.
        if (argument.type == ArgumentType::integer) property["minimum"] = 1;
        properties[argument.name] = std::move(property);
        if (argument.required) required.push_back(argument.name);
    }
    Json input = {{"type", "object"}, {"properties", std::move(properties)}};
    // A tool whose arguments are all optional, or that has none, such as list_agents, gets no
    // "required" member instead of an empty array.
    if (!required.empty()) input["required"] = std::move(required);
    // Announces the rule that check_arguments enforces: unknown names are refused and not ignored,
    // so a misspelt optional argument does not go unnoticed.
    input["additionalProperties"] = false;
    // The idempotent hint simply follows read_only: a tool that changes nothing can be repeated,
    // and none of the others claims that. So sending the same message twice is not presented as
    // harmless.
    return {{"name", tool.name},
            {"title", tool.title},
            {"description", tool.description},
            {"inputSchema", std::move(input)},
            {"outputSchema", tool.output_schema},
            {"annotations",
             {{"title", tool.title},
              {"readOnlyHint", tool.read_only},
              {"destructiveHint", tool.destructive},
              {"idempotentHint", tool.read_only},
              {"openWorldHint", false}}}};
}

std::optional<std::string> check_arguments(const Tool& tool, const Json& arguments) {
    // The arguments present are checked first, for name and type, and the missing ones after that.
    // A call with one misspelt required name is therefore told about the unknown name, not the
    // missing one.
    for (const auto& [name, value] : arguments.items()) {
        const auto it = std::find_if(tool.arguments.begin(), tool.arguments.end(),
                                     [&name](const Argument& a) { return a.name == name; });
        if (it == tool.arguments.end()) {
            // Only an unknown name is escaped, as it can be any text from the client; in the
            // messages below the name has already matched one in the table.
            return tool.name + " takes no argument \"" + escape_controls(name) + "\"";
        }
        // An explicit null is not treated as absent: it fails this test like any other value that
        // is not a string.
        if (it->type == ArgumentType::string && !value.is_string()) {
            return "argument \"" + name + "\" of " + tool.name + " must be a string";
        }
        if (it->type == ArgumentType::boolean && !value.is_boolean()) {
            return "argument \"" + name + "\" of " + tool.name + " must be true or false";
        }
        if (it->type == ArgumentType::integer) {
            // The number is read in the signedness it was stored with. 0 is refused as unsigned
            // and -3 as signed, while 9223372036854775808 passes; read as signed, it would turn
            // negative and be refused. 2.0 is not an integer here.
            const bool whole = value.is_number_integer();
            if (!whole || (value.is_number_unsigned() ? value.get<std::uint64_t>() < 1
                                                      : value.get<std::int64_t>() < 1)) {
                return "argument \"" + name + "\" of " + tool.name +
                       " must be a whole number of at least 1";
            }
        }
    }
    // Only presence matters in this loop, as the types have been checked above. An empty string
    // therefore satisfies a required argument, and it is left to the tool to refuse it.
    for (const auto& argument : tool.arguments) {
        if (argument.required && !arguments.contains(argument.name)) {
            return tool.name + " needs the argument \"" + argument.name + "\"";
        }
    }
    return std::nullopt;
}

// Expects arguments that check_arguments has accepted. An exception from a tool becomes a failed
// outcome under the request's own id, so the client can match it to its call; if it escaped to
// Session::handle, the answer would carry a null id.
ToolOutcome call(const Tool& tool, const Json& arguments, const ToolContext& context) {
    try {
        return tool.run(arguments, context);
    } catch (const FatalError& error) {
        return failure(tool.name + " failed: " + error.what());
    } catch (const std::exception& error) {
        return failure(tool.name + " failed: " + error.what());
    }
}

}  // namespace vqs::mcp
