// The tools `wyx mcp` offers: each one's JSON Schemas, and the library calls
// behind it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/framing.hpp"

namespace vqs::mcp {

// What a tool call knows besides its arguments.
struct ToolContext {
    // The agent the server speaks for (`wyx mcp --as`): the default sender
    // and the default owner of alarms, spools and holds.
    std::optional<std::string> as;
};

// A tool's answer. A failure of the work (no such alarm, a spool that
// cannot be read) is an answer too, with `is_error` and the text saying why.
struct ToolOutcome {
    Json structured;  // the result object, as the output schema describes it
    std::string text;
    bool is_error = false;
};

enum class ArgumentType { string, integer, boolean };

struct Argument {
    std::string name;
    ArgumentType type = ArgumentType::string;
    bool required = false;
    std::string description;
};

struct Tool {
    std::string name;
    std::string title;
    std::string description;
    std::vector<Argument> arguments;
    Json output_schema;
    bool read_only = false;
    bool destructive = false;
    // Called with arguments that check_arguments accepted.
    std::function<ToolOutcome(const Json& arguments, const ToolContext& context)> run;
};

// Every tool, in the order tools/list gives them.
const std::vector<Tool>& tools();

// The tool named `name`, or none.
const Tool* find_tool(std::string_view name);

// The tool as tools/list describes it: name, title, description,
// inputSchema, outputSchema and annotations.
Json describe(const Tool& tool);

// Why `arguments` (an object) do not fit the tool's input schema (a missing
// required argument, one of the wrong type, one the tool does not take), or
// none when they fit.
std::optional<std::string> check_arguments(const Tool& tool, const Json& arguments);

// Runs the tool; every failure, an unexpected exception included, becomes
// a tool error.
ToolOutcome call(const Tool& tool, const Json& arguments, const ToolContext& context);

}  // namespace vqs::mcp
