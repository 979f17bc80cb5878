// JSON-RPC 2.0 over a byte stream, one message per line.
#include "mcp/framing.hpp"

#include <streambuf>
#include <utility>

namespace vqs::mcp {

// Keeps a reference to the stream, so the stream must outlive the reader.
LineReader::LineReader(std::istream& in, std::size_t max_bytes) : in_(in), max_bytes_(max_bytes) {}

LineStatus LineReader::next(std::string& line) {
    line.clear();
    // Bytes are taken straight from the stream buffer, which leaves the flags of in_ untouched;
    // that is why eofbit is set by hand at the end of the input.
    std::streambuf* buffer = in_.rdbuf();
    if (buffer == nullptr) return LineStatus::end;
    bool too_long = false;
    bool any = false;
    for (;;) {
        const auto c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in_.setstate(std::ios::eofbit);
            if (!any) return LineStatus::end;
            break;
        }
        any = true;
        if (c == '\n') break;
        // One byte past the bound is kept, so that a "\r" ending a line of
        // exactly `max_bytes_` bytes still fits.
        if (too_long) continue;
        // With a bound of 4, "abcd\r" grows to 5 bytes and is cut back to 4 after the loop, while
        // a sixth byte sets too_long. The rest of such a line is still consumed, so that the next
        // call starts on a fresh line.
        if (line.size() > max_bytes_) {
            too_long = true;
            line.clear();
            line.shrink_to_fit();
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (too_long || line.size() > max_bytes_) {
        line.clear();
        return LineStatus::too_long;
    }
    return LineStatus::line;
}

Json result_response(const Json& id, Json result) {
    Json response = {{"jsonrpc", "2.0"}, {"id", id}};
    response["result"] = std::move(result);
    return response;
}

Json error_response(const Json& id, int code, std::string_view message) {
    Json response = {{"jsonrpc", "2.0"}, {"id", id}};
    response["error"] = {{"code", code}, {"message", message}};
    return response;
}

std::string to_line(const Json& message) {
    // The replacing error handler matters because dump() by default throws on invalid UTF-8.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vqs::mcp
