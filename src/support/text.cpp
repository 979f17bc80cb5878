// UTF-8 validation, lossy conversion and path conversion without OS headers.
#include "support/text.hpp"

#include <cstdint>
#include <type_traits>

namespace vqs {
namespace {

// Decodes one code point at `i`; returns its length, or 0 when malformed.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
    // Precondition: `i` lies below the size, because decode_utf8 reads the first byte of what it
    // gets without a check. Each caller's loop guarantees this.
    const Utf8Step step = decode_utf8(s.substr(i));
    if (!step.valid) return 0;
    out = step.code_point;
    return step.length;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Does no checking of its own: `cp` must be a Unicode scalar value, so callers replace surrogates
// first. Example: U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr char32_t k_replacement = 0xFFFD;

// Called only where native path characters are `char`. Elsewhere native_to_utf8 discards that
// branch and the function has no caller, hence the attribute.
[[maybe_unused]] std::string lossy_from_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = decode_at(s, i, cp);
        if (n == 0) {
            append_utf8(out, k_replacement);
            // Moves on one byte, not the whole ill-formed subpart: E2 82 41 gives two U+FFFD and
            // then "A".
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

template <class WChar>
std::string lossy_from_utf16(std::basic_string_view<WChar> s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto u = static_cast<char32_t>(static_cast<std::uint16_t>(s[i]));
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size()) {
            const auto v = static_cast<char32_t>(static_cast<std::uint16_t>(s[i + 1]));
            if (v >= 0xDC00 && v <= 0xDFFF) {
                // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra
                // increment consumes the low half, which would otherwise be replaced as unpaired.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        // An unpaired surrogate uses up one unit only, so the unit after a lone high half is still
        // examined on its own.
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? k_replacement : u);
    }
    return out;
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range stops at U+200A, so the zero-width space U+200B does not count as white
            // space.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

Utf8Step decode_utf8(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return {b0, 1, true};
    // The lead byte fixes the length and the range of the second byte, which
    // rules out overlongs, surrogates and values past U+10FFFF.
    std::size_t length = 0;
    char32_t cp = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F;
        // E0 followed by 80..9F would encode a value below U+0800, and ED followed by A0..BF a
        // surrogate.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07;
        // F0 followed by 80..8F would encode a value below U+10000; F4 followed by 90 would start
        // at U+110000.
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5..FF cannot lead a sequence. The default step is
        // invalid with length 1, so a caller that adds the length still advances.
        return {};
    }
    std::size_t k = 1;
    for (; k < length && k < text.size(); ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) break;
        // Each continuation byte adds six bits: for E2 82 AC, `cp` goes from 0x2 to 0x82 to
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // `k` counts the lead and the continuation bytes accepted so far. E2 82 41 reports 2, leaving
    // 41 to be decoded as the next character.
    if (k < length) return {0, k, false};
    return {cp, length, true};
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = decode_at(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    // The char8_t element type is what makes the path constructor read the bytes as UTF-8; nothing
    // is validated here.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A template so that only the branch for this platform's path characters is
// compiled (a discarded `if constexpr` branch is still checked otherwise).
template <class Native>
std::string native_to_utf8(const std::basic_string<Native>& native) {
    if constexpr (std::is_same_v<Native, char>) {
        return lossy_from_utf8(native);
    } else {
        return lossy_from_utf16(std::basic_string_view<Native>(native));
    }
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return native_to_utf8(path.native());
}

std::string_view trim_unicode_space_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t n = decode_at(text, i, cp);
        // A malformed byte ends the trimming and stays in the result.
        if (n == 0 || !is_unicode_space(cp)) break;
        i += n;
    }
    return text.substr(i);
}

std::string_view trim_unicode_space(std::string_view text) {
    // With the start trimmed first, a text of nothing but white space is already empty and the
    // backward loop does not run.
    text = trim_unicode_space_start(text);
    // Walk backwards over whole code points: find each one's lead byte.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        const std::size_t n = decode_at(text, start, cp);
        // The code point must reach exactly to `end`. For a text ending in 20 80, the walk back
        // stops at the space, which decodes to length 1 where 2 is needed, so nothing is removed.
        if (n != end - start || !is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string escape_controls(std::string_view text) {
    // Decided once for the whole text: a single bad byte makes every high byte an escape, so C3 A9
    // FF becomes \xc3\xa9\xff.
    const bool valid = is_valid_utf8(text);
    std::string out;
    out.reserve(text.size());
    const auto hex = [&out](unsigned value) {
        constexpr std::string_view k_digits = "0123456789abcdef";
        out += "\\x";
        out += k_digits[(value >> 4) & 0xf];
        out += k_digits[value & 0xf];
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            hex(byte);
        } else if (byte >= 0x80 && !valid) {
            // Must stay ahead of the C2 test, which relies on valid text: there the second byte is
            // known to be at least 0x80, so only the upper bound is tested. That byte equals the
            // code point, so C2 9B becomes \x9b.
            hex(byte);
        } else if (byte == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            // U+0080..U+009F, the C1 controls (CSI among them), in valid text.
            hex(static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::optional<std::size_t> json_nesting_beyond(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // A depth equal to `limit` is accepted. With limit 2, [["[",[ returns 6: the bracket
            // at offset 3 is inside a string.
            if (++depth > limit) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Either closer ends either kind of level, as only depth matters. The check for a
            // positive depth keeps a stray closer from wrapping the unsigned counter.
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace vqs
