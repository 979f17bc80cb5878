// UTF-8 text helpers shared by every layer: validation and path conversion.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vqs {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Converts UTF-8 text to a path. On Windows this goes through UTF-16, so
// non-ASCII names survive whatever the ANSI code page is.
std::filesystem::path path_from_utf8(std::string_view text);

// Converts a path to UTF-8 text; code units that do not form valid characters
// become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// Removes Unicode white space at both ends (ASCII and the other White_Space code points).
std::string_view trim_unicode_space(std::string_view text);

// Removes leading Unicode white space.
std::string_view trim_unicode_space_start(std::string_view text);

}  // namespace vqs
