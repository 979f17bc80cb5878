// The line framing of `wyx mcp`: bounded lines, and the nesting scan that
// refuses deep messages before they are parsed.
#include "mcp/framing.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vqs::mcp {
namespace {

// Every line of `input` as the reader gives it, with a bound of 8 bytes;
// a refused line shows as "<too long>".
std::vector<std::string> read_all(const std::string& input) {
    std::istringstream in(input);
    LineReader reader(in, 8);
    std::vector<std::string> lines;
    std::string line;
    for (LineStatus status; (status = reader.next(line)) != LineStatus::end;) {
        lines.push_back(status == LineStatus::too_long ? "<too long>" : line);
    }
    return lines;
}

TEST(LineReader, SplitsBoundsAndSkipsLongLines) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},  // a last line without its end is a line
        {"\n\n", {"", ""}},
        {"12345678\n12345678\r\n", {"12345678", "12345678"}},
        {"123456789\nok\n", {"<too long>", "ok"}},
        {"123456789\r\nok", {"<too long>", "ok"}},
        {std::string(100000, 'x') + "\nok\n" + std::string(9, 'y'),
         {"<too long>", "ok", "<too long>"}},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(read_all(input), expected) << input.substr(0, 40);
    }
}

TEST(Responses, AreOneLineWithBadBytesReplaced) {
    const std::string line =
        to_line(result_response(7, {{"body", std::string("two\nlines \xff")}}));
    EXPECT_EQ(line,
              "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"body\":\"two\\nlines \xef\xbf\xbd\"}}");
    EXPECT_EQ(to_line(error_response(nullptr, k_parse_error, "Parse error")),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

}  // namespace
}  // namespace vqs::mcp
