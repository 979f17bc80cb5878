// JSON-RPC 2.0 over a byte stream, one message per line: reading bounded
// lines, and the response objects.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vqs::mcp {

using Json = nlohmann::ordered_json;

// The longest message taken, in bytes (the line without its end).
inline constexpr std::size_t k_max_message_bytes = std::size_t{4} * 1024 * 1024;

// The error codes of JSON-RPC 2.0.
inline constexpr int k_parse_error = -32700;
inline constexpr int k_invalid_request = -32600;
inline constexpr int k_method_not_found = -32601;
inline constexpr int k_invalid_params = -32602;
inline constexpr int k_internal_error = -32603;

enum class LineStatus {
    line,      // a whole line was read
    too_long,  // a line longer than the bound, read to its end and dropped
    end,       // the stream ended (a last line without its end is still a line)
};

// Reads lines of at most `max_bytes` bytes; "\n" ends a line, and a "\r"
// before it is dropped. A longer line is never kept whole in memory.
class LineReader {
public:
    LineReader(std::istream& in, std::size_t max_bytes);
    LineStatus next(std::string& line);

private:
    std::istream& in_;
    std::size_t max_bytes_;
};

// {"jsonrpc":"2.0","id":id,"result":result}
Json result_response(const Json& id, Json result);
// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
Json error_response(const Json& id, int code, std::string_view message);

// `message` as one line of JSON without its end: control characters are
// escaped, and bytes that are not UTF-8 are replaced by U+FFFD.
std::string to_line(const Json& message);

}  // namespace vqs::mcp
