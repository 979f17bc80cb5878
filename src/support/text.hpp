// UTF-8 text helpers shared by every layer: decoding, validation, path
// conversion, the byte-order mark and ASCII case folding.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vqs {

// One step of UTF-8 decoding at the start of a non-empty text. A well-formed
// sequence (no overlong, no surrogate, nothing past U+10FFFF) gives its code
// point and length; anything else gives valid = false and the length of the
// maximal ill-formed subpart (at least 1: a valid prefix cut short counts as
// one), the bytes that one U+FFFD stands for.
struct Utf8Step {
    char32_t code_point = 0;
    std::size_t length = 1;
    bool valid = false;
};
Utf8Step decode_utf8(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Converts UTF-8 text to a path. On Windows this goes through UTF-16, so
// non-ASCII names survive whatever the ANSI code page is.
std::filesystem::path path_from_utf8(std::string_view text);

// Converts a path to UTF-8 text; code units that do not form valid characters
// become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// Text from outside made safe to show on a terminal: line feed, carriage
// return and tab as "\\n", "\\r" and "\\t", every other control character
// (C0, DEL, and C1 as U+0080..U+009F) as "\\x" and two lower-case hex digits
// of its code point. In text that is not valid UTF-8 every byte from 0x80 up
// is written that way too. Everything else is kept.
std::string escape_controls(std::string_view text);

// Removes Unicode white space at both ends (ASCII and the other White_Space code points).
std::string_view trim_unicode_space(std::string_view text);

// Removes leading Unicode white space.
std::string_view trim_unicode_space_start(std::string_view text);

// The UTF-8 byte-order mark. Files the system reads as JSON must not start
// with one: the JSON parser would skip it silently.
inline constexpr std::string_view k_utf8_bom = "\xEF\xBB\xBF";
inline bool starts_with_utf8_bom(std::string_view text) {
    return text.starts_with(k_utf8_bom);
}

// Where JSON text nests too deep for a recursive parser: the offset of the
// first '[' or '{' outside a string that opens a level beyond `limit`, or
// none. Strings are skipped with their escapes, so the depth is exact for
// every text that parses at all; a text that does not parse gives some
// offset or none, never a false alarm for one that does.
std::optional<std::size_t> json_nesting_beyond(std::string_view text, std::size_t limit);

// ASCII case-insensitive comparison: only A-Z and a-z fold, every other byte
// (non-ASCII included) compares as it is.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace vqs
