// EVENT lines, escaping and the coloured console lines, byte for byte.
#include "wyx/poll/render.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/colour.hpp"
#include "harness/test_home.hpp"
#include "wyx/new_alarm/due.hpp"

namespace vqs {
namespace {

// One row of the table: the sender and body handed to format_message_event, and the complete line
// it must return, closing line feed included. The name serves twice, as the generated test's name
// and as the failure label in the one-line check, so a row added here is covered by both tests.
struct EventCase {
    const char* name;
    std::string sender;
    std::string body;
    std::string expected;
};

// Listener id for every case below.
constexpr std::string_view k_id = "t1";

// Every row is rendered with k_id as the listener, so a sender of "t1" makes a body eligible for
// the alarm form and any other sender, "T1" included, does not. Colon and space are dropped after
// the parenthesis only as a pair: "): m" gives the content "m", while "):m" gives ":m". The
// Unicode space row splits its literal before "fired" because a hex escape takes in every hex
// digit that follows, and the "f" would otherwise join \xA0.
const EventCase k_event_cases[] = {
    // Worked examples.
    {"message_escapes_markup_and_line_feeds", "b", "hi <there>\nok",
     "<EVENT type=\"msg\" from=\"b\">hi &lt;there&gt;<br>ok</EVENT>\n"},
    {"own_alarm_gives_alarm_form", "t1", "TIMED PULSE (target=T; fired=F): stand up",
     "<EVENT type=\"alarm\" target-time=\"T\" current-time=\"F\">stand up</EVENT>\n"},
    {"alarm_text_from_other_sender_is_a_message", "x", "TIMED PULSE (target=T; fired=F): stand up",
     "<EVENT type=\"msg\" from=\"x\">TIMED PULSE (target=T; fired=F): stand up</EVENT>\n"},

    // Pass-through.
    {"event_element_passes_unchanged", "anyone", "<EVENT type=\"x\"></EVENT>",
     "<EVENT type=\"x\"></EVENT>\n"},
    {"event_element_passes_even_from_self", "t1", "<EVENT a=\"&\">b & <c></EVENT>",
     "<EVENT a=\"&\">b & <c></EVENT>\n"},
    {"leading_space_defeats_pass_through", "s", " <EVENT a=\"1\"></EVENT>",
     "<EVENT type=\"msg\" from=\"s\"> &lt;EVENT a=&quot;1&quot;&gt;&lt;/EVENT&gt;</EVENT>\n"},
    {"event_without_space_is_escaped", "s", "<EVENT></EVENT>",
     "<EVENT type=\"msg\" from=\"s\">&lt;EVENT&gt;&lt;/EVENT&gt;</EVENT>\n"},
    {"trailing_line_feed_defeats_pass_through", "s", "<EVENT a=\"1\"></EVENT>\n",
     "<EVENT type=\"msg\" from=\"s\">&lt;EVENT a=&quot;1&quot;&gt;&lt;/EVENT&gt;<br></EVENT>\n"},
    // One line per event: an element spanning lines is shown escaped instead.
    {"event_with_inner_line_feed_is_escaped", "s", "<EVENT a=\"1\">x\ny</EVENT>",
     "<EVENT type=\"msg\" from=\"s\">&lt;EVENT a=&quot;1&quot;&gt;x<br>y&lt;/EVENT&gt;</EVENT>\n"},
    {"event_with_carriage_return_still_passes", "s", "<EVENT a=\"1\">x\ry</EVENT>",
     "<EVENT a=\"1\">x\ry</EVENT>\n"},

    // Alarm pattern.
    {"alarm_without_colon_has_empty_content", "t1", "TIMED PULSE (target=A;fired=B)",
     "<EVENT type=\"alarm\" target-time=\"A\" current-time=\"B\"></EVENT>\n"},
    {"alarm_accepts_spaces_before_fired", "t1", "TIMED PULSE (target=A;  fired=B): m",
     "<EVENT type=\"alarm\" target-time=\"A\" current-time=\"B\">m</EVENT>\n"},
    {"alarm_accepts_unicode_space_before_fired", "t1",
     "TIMED PULSE (target=A;\t\xE3\x80\x80\xC2\xA0"
     "fired=B): m",
     "<EVENT type=\"alarm\" target-time=\"A\" current-time=\"B\">m</EVENT>\n"},
    {"alarm_times_are_not_trimmed", "t1", "TIMED PULSE (target= A ; fired= B ): m",
     "<EVENT type=\"alarm\" target-time=\" A \" current-time=\" B \">m</EVENT>\n"},
    {"alarm_keeps_text_after_parenthesis_without_colon_space", "t1",
     "TIMED PULSE (target=A; fired=B):m",
     "<EVENT type=\"alarm\" target-time=\"A\" "
     "current-time=\"B\">:m</EVENT>\n"},
    {"alarm_message_may_hold_parentheses", "t1", "TIMED PULSE (target=A; fired=B): x) (y",
     "<EVENT type=\"alarm\" target-time=\"A\" current-time=\"B\">x) (y</EVENT>\n"},
    {"alarm_message_is_content_escaped", "t1", "TIMED PULSE (target=A; fired=B): <a&b>\n\"q\"",
     "<EVENT type=\"alarm\" target-time=\"A\" current-time=\"B\">&lt;a&amp;b&gt;<br>&quot;q&quot;"
     "</EVENT>\n"},
    {"alarm_times_are_attribute_escaped", "t1", "TIMED PULSE (target=<\"&; fired=a\nb): m",
     "<EVENT type=\"alarm\" target-time=\"&lt;&quot;&amp;\" current-time=\"a&#10;b\">m</EVENT>\n"},
    {"alarm_empty_times", "t1", "TIMED PULSE (target=;fired=): m",
     "<EVENT type=\"alarm\" target-time=\"\" current-time=\"\">m</EVENT>\n"},
    {"alarm_without_closing_parenthesis_is_a_message", "t1", "TIMED PULSE (target=A; fired=B",
     "<EVENT type=\"msg\" from=\"t1\">TIMED PULSE (target=A; fired=B</EVENT>\n"},
    {"alarm_parenthesis_inside_target_is_a_message", "t1", "TIMED PULSE (target=(A); fired=B): m",
     "<EVENT type=\"msg\" from=\"t1\">TIMED PULSE (target=(A); fired=B): m</EVENT>\n"},
    {"alarm_without_target_is_a_message", "t1", "TIMED PULSE (when=A; fired=B): m",
     "<EVENT type=\"msg\" from=\"t1\">TIMED PULSE (when=A; fired=B): m</EVENT>\n"},
    {"alarm_without_semicolon_is_a_message", "t1", "TIMED PULSE (target=A fired=B): m",
     "<EVENT type=\"msg\" from=\"t1\">TIMED PULSE (target=A fired=B): m</EVENT>\n"},
    {"alarm_without_fired_is_a_message", "t1", "TIMED PULSE (target=A; at=B): m",
     "<EVENT type=\"msg\" from=\"t1\">TIMED PULSE (target=A; at=B): m</EVENT>\n"},
    {"alarm_with_short_fired_is_a_message", "t1", "TIMED PULSE (target=A; fired): m",
     "<EVENT type=\"msg\" from=\"t1\">TIMED PULSE (target=A; fired): m</EVENT>\n"},
    {"alarm_prefix_alone_is_a_message", "t1", "TIMED PULSE (",
     "<EVENT type=\"msg\" from=\"t1\">TIMED PULSE (</EVENT>\n"},
    {"alarm_prefix_is_case_sensitive", "t1", "timed pulse (target=A; fired=B): m",
     "<EVENT type=\"msg\" from=\"t1\">timed pulse (target=A; fired=B): m</EVENT>\n"},
    {"sender_must_match_id_exactly", "T1", "TIMED PULSE (target=A; fired=B): m",
     "<EVENT type=\"msg\" from=\"T1\">TIMED PULSE (target=A; fired=B): m</EVENT>\n"},

    // Message form and escaping.
    {"empty_sender_gives_empty_from", "", "hello", "<EVENT type=\"msg\" from=\"\">hello</EVENT>\n"},
    {"empty_body", "s", "", "<EVENT type=\"msg\" from=\"s\"></EVENT>\n"},
    {"ampersand_in_sender_and_entity_in_body", "a&b", "&lt;",
     "<EVENT type=\"msg\" from=\"a&amp;b\">&amp;lt;</EVENT>\n"},
    {"crlf_becomes_cr_and_br", "s", "a\r\nb", "<EVENT type=\"msg\" from=\"s\">a\r<br>b</EVENT>\n"},
    {"apostrophe_and_tab_unchanged", "o'k", "it's\tfine",
     "<EVENT type=\"msg\" from=\"o'k\">it's\tfine</EVENT>\n"},
    {"line_feed_in_sender_stays_on_one_line", "a\nb", "x",
     "<EVENT type=\"msg\" from=\"a&#10;b\">x</EVENT>\n"},
    {"quote_in_sender", "say \"hi\"", "x",
     "<EVENT type=\"msg\" from=\"say &quot;hi&quot;\">x</EVENT>\n"},
    {"utf8_passes_unchanged", "s", "caf\xC3\xA9 \xE2\x9C\x93",
     "<EVENT type=\"msg\" from=\"s\">caf\xC3\xA9 \xE2\x9C\x93</EVENT>\n"},
};

// Holds no state; it exists to bind the parameter type, so each row runs as a test of its own and
// one failing row does not hide the others.
class FormatMessageEventTest : public ::testing::TestWithParam<EventCase> {};

// Compares the whole string, so a missing line feed, a changed attribute order or an extra space
// fails just as a wrong escape does.
TEST_P(FormatMessageEventTest, RendersExactLine) {
    const EventCase& c = GetParam();
    EXPECT_EQ(format_message_event(k_id, c.sender, c.body), c.expected);
}

// Without the naming function the tests would be numbered by position, and inserting a row would
// rename all those after it.
INSTANTIATE_TEST_SUITE_P(Render, FormatMessageEventTest, ::testing::ValuesIn(k_event_cases),
                         [](const ::testing::TestParamInfo<EventCase>& param_info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // requires names to be unique within the suite, so keep to that when
                             // adding a row.
                             return std::string(param_info.param.name);
                         });

// Checks the framing on the real output, apart from the expected text: a row whose expected value
// wrongly held an inner line feed could pass the exact comparison but would fail here.
TEST(RenderTest, EveryEventIsExactlyOneLine) {
    for (const EventCase& c : k_event_cases) {
        const std::string line = format_message_event(k_id, c.sender, c.body);
        // Must come before the position check. For an empty string size() - 1 wraps round to npos,
        // which is also what find returns when there is no line feed, so the next comparison would
        // pass on empty output.
        ASSERT_FALSE(line.empty()) << c.name;
        // The first line feed has to be the last byte, which proves both that the line is ended
        // and that nothing inside breaks it. A carriage return does not count, as the rows with \r
        // show.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
    }
}

TEST(RenderTest, EmptyListenerIdMatchesEmptySender) {
    // The alarm rule compares the sender with the id byte for byte, empty included.
    EXPECT_EQ(format_message_event("", "", "TIMED PULSE (target=A; fired=B): m"),
              "<EVENT type=\"alarm\" target-time=\"A\" current-time=\"B\">m</EVENT>\n");
}

// Ties the writer of alarm bodies to the parser in format_message_event: wording or punctuation
// changed on one side alone turns the result into a plain message and fails. The id is passed as
// the sender too, since the alarm form depends on that match.
TEST(RenderTest, WhatAFiredAlarmWritesIsReadBackAsAnAlarm) {
    // The inputs strain the delimiters: times full of colons, an empty message, and a message with
    // its own "): " and "fired=", which must stay in the content and not be taken as the end of
    // the header.
    const struct {
        const char* target;
        const char* fired;
        const char* message;
    } cases[] = {
        {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:06+00:00", "stand up"},
        {"-1", "1970-01-01T00:00:00-05:30", ""},
        {"T", "F", "say (hi): x; fired=y"},
    };
    for (const auto& c : cases) {
        // The expected line is built with the escape functions themselves, so this tests only how
        // the body is split; their output is checked against literals in EscapeChains.
        EXPECT_EQ(format_message_event(k_id, k_id, fired_alarm_body(c.target, c.fired, c.message)),
                  "<EVENT type=\"alarm\" target-time=\"" + escape_attribute(c.target) +
                      "\" current-time=\"" + escape_attribute(c.fired) + "\">" +
                      escape_content(c.message) + "</EVENT>\n")
            << c.message;
    }
}

// One input with its two escaped forms. In the rows below they differ only for a line feed, which
// becomes &#10; in an attribute and <br> in content.
struct EscapeCase {
    std::string input;
    std::string attribute;
    std::string content;
};

// The rows pin the effect of replacement order. An ampersand handled after "<" would turn "&lt;"
// into "&amp;lt;", and a line feed turned into <br> before the angle brackets were handled would
// come out as "&lt;br&gt;". Existing entities get no special treatment, so "&amp;" becomes
// "&amp;amp;" and text must be escaped exactly once.
TEST(RenderTest, EscapeChains) {
    const EscapeCase cases[] = {
        {"", "", ""},
        {"plain", "plain", "plain"},
        {"&<>\"", "&amp;&lt;&gt;&quot;", "&amp;&lt;&gt;&quot;"},
        {"&amp;", "&amp;amp;", "&amp;amp;"},
        {"<br>", "&lt;br&gt;", "&lt;br&gt;"},
        {"a\nb\n", "a&#10;b&#10;", "a<br>b<br>"},
        {"'\t\r", "'\t\r", "'\t\r"},
        {"&#10;", "&amp;#10;", "&amp;#10;"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(escape_attribute(c.input), c.attribute) << c.input;
        EXPECT_EQ(escape_content(c.input), c.content) << c.input;
    }
}

// file_drop_event escapes the path itself and returns the element without a line feed;
// format_message_event then adds only that. If the element missed the pass-through form, its
// &quot; would be escaped again to &amp;quot;.
TEST(RenderTest, FileDropEventIsEscapedAndPassesThrough) {
    const std::string event = file_drop_event("signoff", "C:/a \"b\"/x&y<1>.md", "t1");
    EXPECT_EQ(
        event,
        "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"C:/a &quot;b&quot;/x&amp;y&lt;1&gt;"
        ".md\" from=\"t1\"></EVENT>");
    // The receiving listener prints it through the pass-through rule.
    EXPECT_EQ(format_message_event("t1-psyche", "t1", event), event + "\n");
}

// A raw line feed in an element defeats pass-through, so the path's line feed has to be encoded as
// &#10; before the element is sent.
TEST(RenderTest, FileDropWithLineFeedInPathStillPassesAsOneLine) {
    const std::string event = file_drop_event("note", "dir/odd\nname.md", "t1");
    EXPECT_EQ(event,
              "<EVENT type=\"file_drop\" kind=\"note\" path=\"dir/odd&#10;name.md\" "
              "from=\"t1\"></EVENT>");
    EXPECT_EQ(format_message_event("t1-psyche", "t1", event), event + "\n");
}

TEST(RenderTest, StatusAndWarningLineBytes) {
    // Keeps the result independent of the environment the tests are run from, where a non-empty
    // NO_COLOR would remove the sequences expected below.
    const test::ScopedEnv no_color("NO_COLOR", std::nullopt);
    // The bytes are the cyan sequence, the UTF-8 check mark, a space, the text and the reset. The
    // reset stands before the line feed, so the colour ends within its own line.
    EXPECT_EQ(format_status_line(Glyph::check, "READY:t1 (vqs v1.10.10)"),
              "\x1b[36m\xE2\x9C\x93 READY:t1 (vqs v1.10.10)\x1b[0m\n");
    EXPECT_EQ(format_status_line(Glyph::cross, "TERMINATED:t1"),
              "\x1b[36m\xE2\x9C\x96 TERMINATED:t1\x1b[0m\n");
    EXPECT_EQ(format_warning_line("Failed to bind: x"),
              "\x1b[31m\xE2\x9A\xA0 Failed to bind: x\x1b[0m\n");
    // Empty text still leaves the glyph and the space after it.
    EXPECT_EQ(format_status_line(Glyph::check, ""), "\x1b[36m\xE2\x9C\x93 \x1b[0m\n");
}

// Covers the step from formatting to printing: two calls must give two lines in call order, with
// no extra line feed between them.
TEST(RenderTest, RenderMessageEventWritesToStandardOutput) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    render_message_event("t1", "b", "hi <there>\nok");
    render_message_event("t1", "t1", "TIMED PULSE (target=T; fired=F): stand up");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "<EVENT type=\"msg\" from=\"b\">hi &lt;there&gt;<br>ok</EVENT>\n"
              "<EVENT type=\"alarm\" target-time=\"T\" current-time=\"F\">stand up</EVENT>\n");
    // Events belong on standard output alone, so a reader of that stream needs nothing from the
    // other.
    EXPECT_EQ(err, "");
}

// NO_COLOR is the one thing that changes the listener's line bytes: the
// colour and reset sequences go, the glyph and text stay. An empty value
// is no request.
TEST(RenderTest, NoColorTakesTheColourOutOfStatusLines) {
    {
        // The inner block ends this override before the next one begins, so the empty value is
        // tested on its own.
        const test::ScopedEnv no_color("NO_COLOR", "1");
        EXPECT_EQ(format_status_line(Glyph::check, "READY:t1"), "\xE2\x9C\x93 READY:t1\n");
        EXPECT_EQ(format_warning_line("DUPLICATE:t1"), "\xE2\x9A\xA0 DUPLICATE:t1\n");
    }
    const test::ScopedEnv empty("NO_COLOR", "");
    EXPECT_EQ(format_status_line(Glyph::cross, "STOP:t1"), "\x1b[36m\xE2\x9C\x96 STOP:t1\x1b[0m\n");
}

// Passes the environment values and terminal state as arguments, so each combination can be tried
// without changing the process. A non-empty NO_COLOR refuses colour for both uses. Otherwise
// listener status is coloured even with no terminal or a "dumb" TERM, while command output needs a
// terminal and a TERM other than "dumb"; an unset TERM is accepted.
TEST(ColourRuleTest, NoColorWinsAndCommandsNeedATerminal) {
    // The optionals keep unset apart from set but empty. For NO_COLOR both leave the decision to
    // the other inputs.
    struct Case {
        ColourUse use;
        std::optional<std::string> no_color;
        std::optional<std::string> term;
        bool terminal;
        bool expected;
    };
    const Case cases[] = {
        {ColourUse::listener_status, std::nullopt, std::nullopt, false, true},
        {ColourUse::listener_status, std::nullopt, "dumb", false, true},
        {ColourUse::listener_status, "", "xterm", false, true},
        {ColourUse::listener_status, "1", "xterm", true, false},
        {ColourUse::command_output, std::nullopt, "xterm", true, true},
        {ColourUse::command_output, std::nullopt, std::nullopt, true, true},
        {ColourUse::command_output, "", "xterm", true, true},
        {ColourUse::command_output, "yes", "xterm", true, false},
        {ColourUse::command_output, std::nullopt, "dumb", true, false},
        {ColourUse::command_output, std::nullopt, "xterm", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(colour_allowed(c.use, c.no_color, c.term, c.terminal), c.expected)
            << static_cast<int>(c.use) << " " << c.no_color.value_or("(unset)") << " "
            << c.term.value_or("(unset)") << " " << c.terminal;
    }
}

// Standard error is captured here, not a terminal, yet the status and warning lines keep their
// colour, in line with the listener rule in ColourRuleTest.
TEST(RenderTest, ConsoleLinesGoToTheirStreams) {
    const test::ScopedEnv no_color("NO_COLOR", std::nullopt);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    print_status_line(Glyph::check, "DRAIN:t1 2 queued messages (senders: a, b)");
    print_warning_line("DUPLICATE:t1 already has an active listener (pid 7)");
    // The plain printers write the text as given, so the caller supplies the line feed; the status
    // and warning printers add their own.
    print_plain_stderr("HANDOFF_DEFER:t1\n");
    print_plain_stdout("PULSE_TRIGGER (t1)\n");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "PULSE_TRIGGER (t1)\n");
    // The order matters as well as the text: the three lines must appear in the order of the
    // calls.
    EXPECT_EQ(err,
              "\x1b[36m\xE2\x9C\x93 DRAIN:t1 2 queued messages (senders: a, b)\x1b[0m\n"
              "\x1b[31m\xE2\x9A\xA0 DUPLICATE:t1 already has an active listener (pid 7)\x1b[0m\n"
              "HANDOFF_DEFER:t1\n");
}

}  // namespace
}  // namespace vqs
