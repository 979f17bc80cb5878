// Windows command-line quoting, environment blocks and UTF-8 to UTF-16
// conversion; pure functions, so every platform checks them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command_line.hpp"
#include "support/text.hpp"

namespace vqs::platform {
namespace {

using namespace std::string_literals;

// The expected line as ASCII/UTF-8 text plus the terminating NUL.
std::u16string line(std::string_view text) {
    std::u16string wide = utf8_to_utf16(text);
    // The NUL is appended as a counted character, so the comparisons below fail if
    // build_command_line leaves the terminator out or writes a second one.
    wide += u'\0';
    return wide;
}

// `expected` is pasted straight after the quoted executable, so it starts with the separating
// space. With no arguments it is empty, which also checks that no trailing space is left.
struct QuotingCase {
    const char* name;
    std::vector<std::string> args;
    std::string expected;  // the whole line after the quoted executable
};

TEST(CommandLineTest, QuotesEveryElementWithWindowsEscaping) {
    // Backslashes are doubled only where a run of them meets a quote, embedded or closing. In
    // `a\"b` the one backslash becomes two and a third escapes the quote; `a\\` ends in four
    // before the closing quote; `C:\a\b c\d` stays as it is.
    const QuotingCase cases[] = {
        {"no arguments", {}, ""},
        {"plain", {"poll", "agent-1", "listen"}, R"( "poll" "agent-1" "listen")"},
        {"spaces stay inside the quotes", {"two words"}, R"( "two words")"},
        {"embedded quote", {R"(say "hi")"}, R"( "say \"hi\"")"},
        {"trailing backslash", {R"(C:\dir\)"}, R"( "C:\dir\\")"},
        {"two trailing backslashes", {R"(a\\)"}, R"( "a\\\\")"},
        {"backslash before quote", {R"(a\"b)"}, R"( "a\\\"b")"},
        {"backslashes elsewhere stay single", {R"(C:\a\b c\d)"}, R"( "C:\a\b c\d")"},
        {"empty argument", {""}, R"( "")"},
        {"empty between others", {"a", "", "b"}, R"( "a" "" "b")"},
        {"only a quote", {"\""}, R"( "\"")"},
        {"non-ASCII",
         {"caf\xC3\xA9", "\xE6\x97\xA5\xF0\x9F\x98\x80"},
         " \"caf\xC3\xA9\" \"\xE6\x97\xA5\xF0\x9F\x98\x80\""},
    };
    const auto exe = path_from_utf8("wyx");
    for (const auto& c : cases) {
        EXPECT_EQ(build_command_line(exe, c.args), line("\"wyx\"" + c.expected)) << c.name;
    }
}

TEST(CommandLineTest, ExecutableIsQuotedLikeAnArgument) {
    EXPECT_EQ(build_command_line(path_from_utf8("C:\\Program Files\\wyx.exe"), {"--live"}),
              line(R"("C:\Program Files\wyx.exe" "--live")"));
    // The argument is `dir\`. Its backslash must be doubled, or it would escape the closing quote
    // and the rest of the line would be read as part of the name.
    EXPECT_EQ(build_command_line(path_from_utf8("dir\\"), {}), line(R"("dir\\")"));
}

TEST(CommandLineTest, LineEndsWithExactlyOneNul) {
    const auto built = build_command_line(path_from_utf8("x"), {"y"});
    // back() on an empty string is undefined, so the test has to stop here in that case.
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(built.back(), u'\0');
    // The first NUL is also the last character, so none is embedded earlier, where it would cut
    // the line short.
    EXPECT_EQ(built.find(u'\0'), built.size() - 1);
}

TEST(CommandLineTest, EnvironmentBlockBytes) {
    // Each entry ends in its own NUL and the block in one more. The `s` suffix keeps the embedded
    // NULs; a plain literal would be cut at the first one.
    EXPECT_EQ(build_environment_block({{"WYX_HANDOFF_CHILD", "1"}, {"VQS_TRAMPOLINE_GUARD", "1"}}),
              u"WYX_HANDOFF_CHILD=1\0VQS_TRAMPOLINE_GUARD=1\0\0"s);
}

TEST(CommandLineTest, EnvironmentBlockKeepsOrderEmptyValuesAndNonAscii) {
    // B stays ahead of A, so entries are not sorted, and an empty value still gives `B=`. A name
    // may start with an equals sign, as Windows' per-drive directory variables do.
    const std::u16string block = build_environment_block(
        {{"B", ""}, {"A", "x=y"}, {"=C:", "C:\\"}, {"NAME", "\xC3\xA9\xF0\x9F\x98\x80"}});
    // The first operand has to be a std::u16string: adding a character to a bare literal would be
    // pointer arithmetic.
    const std::u16string expected = std::u16string(u"B=") + u'\0' + u"A=x=y" + u'\0' + u"=C:=C:\\" +
                                    u'\0' + u"NAME=\u00E9\U0001F600" + u'\0' + u'\0';
    EXPECT_EQ(block, expected);
}

TEST(CommandLineTest, EmptyEnvironmentGivesNoBlock) {
    EXPECT_TRUE(build_environment_block({}).empty());
}

TEST(CommandLineTest, Utf8ToUtf16) {
    // Malformed input never fails but turns into U+FFFD. A cut-off sequence that was valid so far
    // counts once, so E2 82 before `z` gives one replacement and keeps the `z`. Bytes that cannot
    // form a sequence count singly: ED may not be followed by A0, so ED A0 80 gives three.
    const struct {
        const char* name;
        std::string input;
        std::u16string expected;
    } cases[] = {
        {"ascii", "abc", u"abc"},
        {"two-byte", "\xC3\xA9", u"\u00E9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"invalid lead byte", "\xFF", u"\uFFFD"},
        {"truncated sequence then ASCII", "\xE2\x82z", u"\uFFFDz"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"truncated at end", "ok\xF0\x9F", u"ok\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_to_utf16(c.input), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace vqs::platform
