// Listener id validation for the command line.
#include "cli/listener_id.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/text.hpp"

namespace vqs::cli {
namespace {

constexpr std::string_view k_registry_name = ".registry";

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

Status invalid(std::string_view id, std::string_view reason) {
    std::string message = "invalid listener id ";
    message += quoted_id(id);
    message += ": ";
    message += reason;
    return Error(ErrorKind::invalid_input, std::move(message));
}

// Windows resolves these names to devices in every directory, whatever
// follows the first dot, and ignores spaces before that dot ("CON .txt").
bool is_reserved_device_name(std::string_view id) {
    std::string_view stem = id.substr(0, id.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    static constexpr std::array<std::string_view, 4> k_plain = {"CON", "PRN", "AUX", "NUL"};
    for (const auto name : k_plain) {
        if (equals_ignoring_ascii_case(stem, name)) return true;
    }
    if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
        const auto prefix = stem.substr(0, 3);
        return equals_ignoring_ascii_case(prefix, "COM") ||
               equals_ignoring_ascii_case(prefix, "LPT");
    }
    return false;
}

}  // namespace

Status validate_listener_id(std::string_view id) {
    if (id.empty()) return invalid(id, "must not be empty");
    if (!is_valid_utf8(id)) return invalid(id, "is not valid UTF-8");
    // A perch lies beside the home's own entries in the wyxery directory:
    // "." and "..", and the agent registry with SQLite's files beside it
    // (".registry", "-wal", "-shm", "-journal"). Other names that begin with
    // a dot are ids like any other. Windows compares file names without
    // regard to letter case, so neither does this.
    if (id == "." || id == "..") return invalid(id, "names a directory, not a listener");
    if (starts_with_ignoring_ascii_case(id, k_registry_name)) {
        return invalid(id, "must not begin with \".registry\", the agent registry's name");
    }
    if (id.size() > k_max_listener_id_bytes) {
        return invalid(id, "is longer than " + std::to_string(k_max_listener_id_bytes) +
                               " bytes (its file names must fit 255 bytes)");
    }
    for (const char c : id) {
        if (c == '/' || c == '\\') return invalid(id, "must not contain a path separator");
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return invalid(id, "must not contain control characters");
        // Windows forbids these in file names; ':' would even name a stream
        // of another file ("a:b").
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
            return invalid(id, "must not contain any of < > : \" | ? *");
        }
    }
    if (id.back() == '.' || id.back() == ' ') {
        return invalid(id, "must not end with a dot or a space");
    }
    if (is_reserved_device_name(id)) return invalid(id, "is a device name reserved by Windows");
    return {};
}

std::string quoted_id(std::string_view id) {
    const bool valid = is_valid_utf8(id);
    std::string out = "\"";
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        const bool printable = (byte >= 0x20 && byte < 0x7F) || (byte >= 0x80 && valid);
        if (printable) {
            out += c;
        } else {
            std::array<char, 5> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02X", static_cast<unsigned>(byte));
            out += hex.data();
        }
    }
    out += '"';
    return out;
}

}  // namespace vqs::cli
