// EVENT lines on standard output and coloured status lines on standard error.
#pragma once

#include <string>
#include <string_view>

namespace vqs {

enum class Glyph { check, cross };

std::string escape_attribute(std::string_view text);
std::string escape_content(std::string_view text);

// A body that already is one EVENT element (one line): it reaches the agent
// unchanged, whatever sender and kind it names.
bool is_pass_through(std::string_view body);

// The EVENT line (with its line feed) that render_message_event writes.
std::string format_message_event(std::string_view wyx_id, std::string_view sender,
                                 std::string_view body);

// Writes format_message_event(...) to standard output and flushes.
// Throws FatalError when standard output cannot be written.
void render_message_event(std::string_view wyx_id, std::string_view sender, std::string_view body);

// The file-drop EVENT element (no line feed): sent, not printed.
std::string file_drop_event(std::string_view kind, std::string_view path_text,
                            std::string_view wyx_id);

std::string format_status_line(Glyph glyph, std::string_view text);
std::string format_warning_line(std::string_view text);
void print_status_line(Glyph glyph, std::string_view text);
void print_warning_line(std::string_view text);

// Plain text to standard error / standard output (diagnostic and trigger
// lines); throw FatalError when the stream cannot be written.
void print_plain_stderr(std::string_view text);
void print_plain_stdout(std::string_view text);

}  // namespace vqs
