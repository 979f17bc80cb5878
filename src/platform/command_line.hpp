// Windows command-line and environment-block encoding. Pure functions, built
// and tested on every platform; the Win32 spawn uses them.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vqs::platform {

// The executable (lossy text), then each argument, each element in double
// quotes, separated by one space, with the usual Windows escaping: a quote
// inside an element gets a backslash, and each run of backslashes before a
// quote or before the closing quote is doubled. UTF-16, terminated by one NUL
// (the NUL is part of the returned string).
std::u16string build_command_line(const std::filesystem::path& executable,
                                  const std::vector<std::string>& args);

// "name=value" UTF-16 entries, each followed by one NUL, then one more NUL.
// An empty list gives an empty string (no block: the child inherits).
std::u16string build_environment_block(const std::vector<std::pair<std::string, std::string>>& env);

// UTF-8 to UTF-16 (invalid sequences become U+FFFD).
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace vqs::platform
