// The Model Context Protocol dispatcher and its serving loop.
#include "mcp/server.hpp"

#include <exception>
#include <istream>
#include <ostream>
#include <utility>

#include <vqs/version.hpp>
#include "cli/commands.hpp"
#include "cli/listener_id.hpp"
#include "support/text.hpp"

namespace vqs::mcp {
namespace {

// Deeper messages are refused before they are parsed.
constexpr std::size_t k_max_nesting = 64;

// An empty line counts as blank too, since the search then finds nothing. handle() skips such
// lines instead of answering them with a parse error.
bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// MCP request ids are strings or whole numbers.
bool is_valid_id(const Json& id) {
    // Refuses null, booleans and fractions; 1.0 is refused as well, because the parser stores it
    // as a floating-point number.
    return id.is_string() || id.is_number_integer();
}

std::string instructions(const std::optional<std::string>& as) {
    std::string text =
        "Tools of vqs: each agent has a listener (`wyx poll <id> listen`) that puts messages and "
        "timed alarms into the agent's input. send_message reaches another agent, plant_alarm "
        "wakes an agent at a given time, list_agents shows who is there; the other tools look "
        "at and manage alarms, undelivered and delivered messages, and held messages.";
    // Tells the client about the default that agent_argument and send_message_tool take from the
    // same context, so the text and those fallbacks have to change together.
    if (as) {
        text += " This server speaks for the agent \"" + *as +
                "\": it is the default sender and the default agent of every tool.";
    }
    return text;
}

}  // namespace

// context_ is built from options_.as, not from the moved-from parameter. This relies on options_
// being declared before context_, as members are initialised in the order of declaration.
Session::Session(ServeOptions options) : options_(std::move(options)), context_{options_.as} {}

std::optional<std::string> Session::handle(std::string_view line) {
    if (is_blank(line)) return std::nullopt;
    try {
        // Works on the raw text, so a message nested too deeply never becomes a Json value. No id
        // has been read at this point, so the refusal carries a null one.
        if (json_nesting_beyond(line, k_max_nesting)) {
            return to_line(error_response(nullptr, k_invalid_request,
                                          "Invalid Request: nested deeper than " +
                                              std::to_string(k_max_nesting) + " levels"));
        }
        Json message;
        try {
            // Parse errors are caught here to be reported with their own code; the outer handler
            // would turn them into internal errors.
            message = Json::parse(line);
        } catch (const Json::parse_error& error) {
            return to_line(error_response(nullptr, k_parse_error,
                                          std::string("Parse error: ") + error.what()));
        }
        if (message.is_array()) {
            return to_line(error_response(nullptr, k_invalid_request,
                                          "Invalid Request: batches are not supported"));
        }
        if (!message.is_object()) {
            return to_line(error_response(nullptr, k_invalid_request,
                                          "Invalid Request: a message is a JSON object"));
        }
        const bool has_id = message.contains("id");
        // An id of the wrong type is not echoed: the error carries null instead. From here on,
        // has_id alone decides between a request and a notification.
        if (has_id && !is_valid_id(message["id"])) {
            return to_line(
                error_response(nullptr, k_invalid_request,
                               "Invalid Request: \"id\" must be a string or an integer"));
        }
        const Json id = has_id ? message["id"] : Json(nullptr);
        const auto method = message.find("method");
        if (method == message.end()) {
            // A response to a request of ours: there are none, so nothing to do.
            if (message.contains("result") || message.contains("error")) return std::nullopt;
            return to_line(error_response(id, k_invalid_request, "Invalid Request: no \"method\""));
        }
        // A missing "jsonrpc" yields null, which differs from "2.0" and is refused in the same way
        // as a wrong version.
        if (message.value("jsonrpc", Json()) != "2.0") {
            return to_line(error_response(id, k_invalid_request,
                                          "Invalid Request: \"jsonrpc\" must be \"2.0\""));
        }
        if (!method->is_string()) {
            return to_line(error_response(id, k_invalid_request,
                                          "Invalid Request: \"method\" must be a string"));
        }
        const auto params = message.find("params");
        if (params != message.end() && !params->is_object()) {
            // A notification must not be answered, not even with an error, so bad params in one
            // are dropped silently.
            if (!has_id) return std::nullopt;
            return to_line(error_response(id, k_invalid_params,
                                          "Invalid params: \"params\" must be an object"));
        }
        // Notifications (initialized, cancelled, ...) ask for no answer, and
        // none of them changes what this server does.
        if (!has_id) return std::nullopt;
        // Gives dispatch an object to search when "params" is absent, so the methods below it need
        // no null case.
        const Json no_params = Json::object();
        return to_line(dispatch(id, method->get<std::string>(),
                                params == message.end() ? no_params : *params));
    } catch (const std::exception& error) {
        // The last resort that keeps the promise never to throw. Failures inside a tool do not
        // normally get here, because call() turns them into tool results.
        return to_line(error_response(nullptr, k_internal_error,
                                      std::string("Internal error: ") + error.what()));
    }
}

std::string Session::refuse_oversized() const {
    // The id is null because the line was dropped while being read, so whatever id it had is
    // unknown.
    return to_line(error_response(nullptr, k_invalid_request,
                                  "Invalid Request: message longer than " +
                                      std::to_string(options_.max_message_bytes) +
                                      " bytes, not read"));
}

Json Session::dispatch(const Json& id, const std::string& method, const Json& params) {
    // Method names are compared exactly. No state records whether initialize has come first, so
    // the other methods are answered at any time.
    if (method == "initialize") return initialize(id, params);
    if (method == "ping") return result_response(id, Json::object());
    if (method == "tools/list") {
        Json listed = Json::array();
        for (const auto& tool : tools()) listed.push_back(describe(tool));
        return result_response(id, {{"tools", std::move(listed)}});
    }
    if (method == "tools/call") return call_tool(id, params);
    return error_response(id, k_method_not_found, "Method not found: " + method);
}

Json Session::initialize(const Json& id, const Json& params) {
    const auto asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string()) {
        return error_response(id, k_invalid_params,
                              "Invalid params: initialize needs \"protocolVersion\" as a string");
    }
    // Only the previous version is echoed back. A request for "2025-06-18" gets that version; any
    // other string gets "2025-11-25", and the client decides whether it can go on with it.
    const std::string version = *asked == k_previous_protocol_version
                                    ? std::string(k_previous_protocol_version)
                                    : std::string(k_latest_protocol_version);
    Json result = {
        {"protocolVersion", version},
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"serverInfo", {{"name", "wyx"}, {"title", "vqs listener tools"}, {"version", k_version}}},
        {"instructions", instructions(context_.as)}};
    return result_response(id, std::move(result));
}

Json Session::call_tool(const Json& id, const Json& params) {
    const auto name = params.find("name");
    // Mistakes in the call itself (no name, an unknown tool, bad arguments) are JSON-RPC errors. A
    // tool that ran and failed is a normal result with "isError" set to true.
    if (name == params.end() || !name->is_string()) {
        return error_response(id, k_invalid_params,
                              "Invalid params: tools/call needs \"name\" as a string");
    }
    const Tool* tool = find_tool(name->get<std::string>());
    if (tool == nullptr) {
        return error_response(id, k_invalid_params, "Unknown tool: " + name->get<std::string>());
    }
    // A named object lets the reference below bind to either choice without copying. Absent
    // arguments become {}, so check_arguments still reports the required ones.
    const Json no_arguments = Json::object();
    const auto given = params.find("arguments");
    if (given != params.end() && !given->is_object()) {
        return error_response(id, k_invalid_params,
                              "Invalid params: \"arguments\" must be an object");
    }
    const Json& arguments = given == params.end() ? no_arguments : *given;
    // Has to come before call(): the tools read their arguments by type without checking them
    // again.
    if (const auto problem = check_arguments(*tool, arguments)) {
        return error_response(id, k_invalid_params, "Invalid params: " + *problem);
    }
    ToolOutcome outcome = call(*tool, arguments, context_);
    Json result = {{"content", Json::array({{{"type", "text"}, {"text", outcome.text}}})}};
    // A failure has no structured value, so the member is left out rather than sent in a form that
    // breaks the tool's output schema.
    if (!outcome.is_error) result["structuredContent"] = std::move(outcome.structured);
    result["isError"] = outcome.is_error;
    return result_response(id, std::move(result));
}

int serve(std::istream& in, std::ostream& out, std::ostream& diagnostics,
          const ServeOptions& options) {
    // Checked once before serving, so that a bad id ends the program with a usage error instead of
    // failing in each tool that falls back on it.
    if (options.as) {
        const Status valid = cli::validate_listener_id(*options.as);
        if (!valid) {
            diagnostics << "wyx: --as: " << valid.error().message << '\n';
            return cli::k_exit_usage;
        }
    }
    Session session(options);
    LineReader reader(in, options.max_message_bytes);
    std::string line;
    for (;;) {
        const LineStatus status = reader.next(line);
        if (status == LineStatus::end) return cli::k_exit_success;
        std::optional<std::string> reply;
        // An oversized line is answered and the loop goes on; the reader has already consumed it
        // to its end, so the next message is read normally.
        if (status == LineStatus::too_long) {
            diagnostics << "wyx mcp: refused a message longer than " << options.max_message_bytes
                        << " bytes\n";
            reply = session.refuse_oversized();
        } else {
            reply = session.handle(line);
        }
        if (!reply) continue;
        out << *reply << '\n';
        // A client usually waits for the answer before it sends more, so a reply left in the
        // buffer could stall both sides. Flushing also brings a write error to light for the check
        // below.
        out.flush();
        if (!out) {
            diagnostics << "wyx mcp: cannot write to standard output; stopping\n";
            return cli::k_exit_failure;
        }
    }
}

}  // namespace vqs::mcp
