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
        // One U+FFFD per maximal ill-formed subpart (a valid prefix cut short).
        const Utf8Step step = decode_utf8(text.substr(i));
        if (step.valid) {
            append_utf16(out, step.code_point);
        } else {
            out += k_replacement;
        }
        i += step.length;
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
