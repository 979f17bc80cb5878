// Windows command-line and environment-block encoding, as pure functions so
// that every platform builds and tests them.
#include "platform/command_line.hpp"

#include <cstddef>

#include "support/text.hpp"

namespace vqs::platform {
namespace {

constexpr char16_t k_replacement = 0xFFFD;

// Appends `element` in double quotes with the escaping that
// CommandLineToArgvW and the C runtime undo: backslashes are literal unless
// they precede a quote, where 2n backslashes + quote stand for n backslashes
// and the end of the element, 2n+1 for n backslashes and a literal quote.
void append_quoted(std::string& line, std::string_view element) {
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : element) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        line += c;
        backslashes = 0;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out += static_cast<char16_t>(b0);
            ++i;
            continue;
        }
        // The lead byte fixes the length and the range of the second byte,
        // which rules out overlongs, surrogates and values past U+10FFFF.
        std::size_t length = 0;
        char32_t cp = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2, cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3, cp = b0 & 0x0F;
            if (b0 == 0xE0) low = 0xA0;
            if (b0 == 0xED) high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4, cp = b0 & 0x07;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;
        } else {
            out += k_replacement;
            ++i;
            continue;
        }
        // One U+FFFD per maximal ill-formed subpart (a valid prefix cut short).
        std::size_t k = 1;
        for (; k < length && i + k < text.size(); ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (b < lo || b > hi) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (k == length) {
            append_utf16(out, cp);
        } else {
            out += k_replacement;
        }
        i += k;
    }
    return out;
}

std::u16string build_command_line(const std::filesystem::path& executable,
                                  const std::vector<std::string>& args) {
    std::string line;
    append_quoted(line, path_to_utf8(executable));
    for (const std::string& arg : args) {
        line += ' ';
        append_quoted(line, arg);
    }
    std::u16string wide = utf8_to_utf16(line);
    wide += u'\0';
    return wide;
}

std::u16string build_environment_block(
    const std::vector<std::pair<std::string, std::string>>& env) {
    std::u16string block;
    if (env.empty()) return block;
    for (const auto& [name, value] : env) {
        block += utf8_to_utf16(name);
        block += u'=';
        block += utf8_to_utf16(value);
        block += u'\0';
    }
    block += u'\0';
    return block;
}

}  // namespace vqs::platform
