// EVENT lines for the agent and coloured status lines for people.
#include "wyx/poll/render.hpp"

#include <optional>

#include "common/colour.hpp"
#include "platform/console.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"
#include "wyx/new_alarm/due.hpp"

namespace vqs {
namespace {

constexpr std::string_view k_cyan = "\x1b[36m";
constexpr std::string_view k_red = "\x1b[31m";
constexpr std::string_view k_reset = "\x1b[0m";
constexpr std::string_view k_check = "\xE2\x9C\x93";    // U+2713
constexpr std::string_view k_cross = "\xE2\x9C\x96";    // U+2716
constexpr std::string_view k_warning = "\xE2\x9A\xA0";  // U+26A0

constexpr std::string_view k_event_open = "<EVENT ";
constexpr std::string_view k_event_close = "</EVENT>";

// One replacement step of an escaping chain, over the whole text.
std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == from) {
            out += to;
        } else {
            out += c;
        }
    }
    return out;
}

// The four replacements both chains share; '&' first so that the entities
// made by later steps are not escaped again.
std::string escape_markup(std::string_view text) {
    std::string out = replace_all(text, '&', "&amp;");
    out = replace_all(out, '<', "&lt;");
    out = replace_all(out, '>', "&gt;");
    return replace_all(out, '"', "&quot;");
}

struct AlarmParts {
    std::string_view target;
    std::string_view fired;
    std::string_view message;
};

// Reads "TIMED PULSE (target={}; fired={}): {}" leniently; none when the body
// does not follow the pattern, so it falls back to the message form.
std::optional<AlarmParts> parse_alarm(std::string_view body) {
    using namespace fired_alarm;
    if (!body.starts_with(k_open)) return std::nullopt;
    const std::string_view rest = body.substr(k_open.size());
    const auto close = rest.find(k_close);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = rest.substr(0, close);
    std::string_view after = rest.substr(close + 1);
    if (after.starts_with(k_before_message)) after.remove_prefix(k_before_message.size());

    if (!inner.starts_with(k_target)) return std::nullopt;
    const auto semicolon = inner.find(k_separator, k_target.size());
    if (semicolon == std::string_view::npos) return std::nullopt;
    const std::string_view target = inner.substr(k_target.size(), semicolon - k_target.size());

    const std::string_view tail = trim_unicode_space_start(inner.substr(semicolon + 1));
    if (!tail.starts_with(k_fired)) return std::nullopt;
    return AlarmParts{target, tail.substr(k_fired.size()), after};
}

// NO_COLOR (set, not empty) takes the colour and reset sequences away;
// the glyph and the text stay.
std::string console_line(std::string_view colour, std::string_view glyph, std::string_view text) {
    const bool coloured =
        colour_wanted(ColourUse::listener_status, platform::StandardStream::error);
    std::string line;
    line.reserve(colour.size() + glyph.size() + 1 + text.size() + k_reset.size() + 1);
    if (coloured) line += colour;
    line += glyph;
    line += ' ';
    // Status lines carry sender ids and other text from outside: a control
    // character in it must not reach the terminal raw.
    line += escape_controls(text);
    if (coloured) line += k_reset;
    line += '\n';
    return line;
}

void write_or_throw(const Status& written, std::string_view stream_name) {
    if (!written) {
        throw FatalError("failed printing to " + std::string(stream_name), written.error().message);
    }
}

}  // namespace

// One holding a line feed would break the one-line-per-event promise, so it
// is shown escaped inside a message instead.
bool is_pass_through(std::string_view body) {
    return body.size() >= 8 && body.starts_with(k_event_open) && body.ends_with(k_event_close) &&
           body.find('\n') == std::string_view::npos;
}

std::string escape_attribute(std::string_view text) {
    // A line feed inside an attribute value would split the EVENT line; the
    // character reference keeps the value intact for an XML reader.
    return replace_all(escape_markup(text), '\n', "&#10;");
}

std::string escape_content(std::string_view text) {
    return replace_all(escape_markup(text), '\n', "<br>");
}

std::string format_message_event(std::string_view wyx_id, std::string_view sender,
                                 std::string_view body) {
    if (is_pass_through(body)) {
        std::string line(body);
        line += '\n';
        return line;
    }
    if (sender == wyx_id) {
        if (const auto alarm = parse_alarm(body)) {
            return "<EVENT type=\"alarm\" target-time=\"" + escape_attribute(alarm->target) +
                   "\" current-time=\"" + escape_attribute(alarm->fired) + "\">" +
                   escape_content(alarm->message) + "</EVENT>\n";
        }
    }
    return "<EVENT type=\"msg\" from=\"" + escape_attribute(sender) + "\">" + escape_content(body) +
           "</EVENT>\n";
}

void render_message_event(std::string_view wyx_id, std::string_view sender, std::string_view body) {
    write_or_throw(platform::write_stdout(format_message_event(wyx_id, sender, body)), "stdout");
}

std::string file_drop_event(std::string_view kind, std::string_view path_text,
                            std::string_view wyx_id) {
    return "<EVENT type=\"file_drop\" kind=\"" + escape_attribute(kind) + "\" path=\"" +
           escape_attribute(path_text) + "\" from=\"" + escape_attribute(wyx_id) + "\"></EVENT>";
}

std::string format_status_line(Glyph glyph, std::string_view text) {
    return console_line(k_cyan, glyph == Glyph::check ? k_check : k_cross, text);
}

std::string format_warning_line(std::string_view text) {
    return console_line(k_red, k_warning, text);
}

void print_status_line(Glyph glyph, std::string_view text) {
    write_or_throw(platform::write_stderr(format_status_line(glyph, text)), "stderr");
}

void print_warning_line(std::string_view text) {
    write_or_throw(platform::write_stderr(format_warning_line(text)), "stderr");
}

void print_plain_stderr(std::string_view text) {
    write_or_throw(platform::write_stderr(text), "stderr");
}

void print_plain_stdout(std::string_view text) {
    write_or_throw(platform::write_stdout(text), "stdout");
}

}  // namespace vqs
