// Socket-address text parsing shared by the POSIX and Win32 backends.
#include "platform/socket_address.hpp"

#include <cstddef>

namespace vqs::platform {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Gives -1 for a character that is not a hex digit, which parse_ipv6 tests as a negative value.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal digits only, at most `max`; no sign, no spaces.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps value at or below a 32-bit max before the next
        // multiplication, so text of any length cannot overflow the 64-bit sum. Leading zeros pass
        // here: "0080" gives 80.
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Four dotted parts of 1-3 digits, each at most 255, no leading zeros (which
// some parsers read as octal).
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.');
        const bool last = part == 3;
        // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails
        // at part 2, "1.2.3.4.5" at part 3.
        if (last != (dot == std::string_view::npos)) return false;
        const std::string_view digits = text.substr(0, dot);
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
            return false;
        }
        const auto value = parse_decimal(digits, 255);
        if (!value) return false;
        out[part] = static_cast<std::uint8_t>(*value);
        if (!last) text.remove_prefix(dot + 1);
    }
    return true;
}

// RFC 4291 text: groups of 1-4 hex digits, at most one "::", and an IPv4
// tail in place of the last two groups.
bool parse_ipv6(std::string_view text, std::uint8_t* out) {
    std::array<std::uint16_t, 8> groups{};
    int count = 0;
    int gap = -1;  // index of the group where "::" stands
    // A leading "::" is taken off before the loop, which rejects empty pieces. "::" alone then
    // skips the loop with count 0 and gives sixteen zero bytes.
    if (text.substr(0, 2) == "::") {
        gap = 0;
        text.remove_prefix(2);
    } else if (!text.empty() && text.front() == ':') {
        return false;
    }
    while (!text.empty()) {
        // Text is left although all eight groups are filled; stopping here also keeps
        // groups[count++] inside the array.
        if (count == 8) return false;
        const auto colon = text.find(':');
        const std::string_view piece = text.substr(0, colon);
        if (colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
            // The IPv4 tail fills two groups, so at most six may come before it.
            if (count > 6) return false;
            std::uint8_t v4[4];
            if (!parse_ipv4(piece, v4)) return false;
            groups[count++] = static_cast<std::uint16_t>((v4[0] << 8) | v4[1]);
            groups[count++] = static_cast<std::uint16_t>((v4[2] << 8) | v4[3]);
            text = {};
            break;
        }
        if (piece.empty() || piece.size() > 4) return false;
        std::uint16_t value = 0;
        for (const char c : piece) {
            const int digit = hex_value(c);
            if (digit < 0) return false;
            value = static_cast<std::uint16_t>((value << 4) | digit);
        }
        groups[count++] = value;
        if (colon == std::string_view::npos) {
            text = {};
            break;
        }
        text.remove_prefix(colon + 1);
        // One colon is already removed, so another one here completes a "::". In "1::2" the gap is
        // recorded as 1, the number of groups read so far; a second "::" is refused.
        if (!text.empty() && text.front() == ':') {
            if (gap >= 0) return false;
            gap = count;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return false;  // a trailing single colon
        }
    }
    if (gap < 0 && count != 8) return false;
    // "::" has to stand for at least one zero group, so eight written groups leave no room for it.
    if (gap >= 0 && count > 7) return false;
    std::array<std::uint16_t, 8> full{};
    if (gap < 0) {
        full = groups;
    } else {
        // Groups before the gap stay at the front and the rest move to the end, with zeros
        // between. For "fe80::1", count is 2, gap 1 and tail 1, so groups[1] lands in full[7].
        const int tail = count - gap;
        for (int i = 0; i < gap; ++i)
            full[static_cast<std::size_t>(i)] = groups[static_cast<std::size_t>(i)];
        for (int i = 0; i < tail; ++i) {
            full[static_cast<std::size_t>(8 - tail + i)] =
                groups[static_cast<std::size_t>(gap + i)];
        }
    }
    // High byte first gives network order whatever the machine's own byte order.
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xFF);
    }
    return true;
}

}  // namespace

std::optional<ParsedSocketAddress> parse_socket_address(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    ParsedSocketAddress out;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:80" the bracket is found at 4, so the host is the 3 characters from 1 and the
        // port starts at 6.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        // The zone is cut off first because parse_ipv6 accepts no '%'. An empty zone, as in
        // "[fe80::1%]:80", fails in parse_decimal.
        if (const auto percent = host.find('%'); percent != std::string_view::npos) {
            const auto scope = parse_decimal(host.substr(percent + 1), 0xFFFFFFFFu);
            if (!scope) return std::nullopt;
            out.scope_id = *scope;
            host = host.substr(0, percent);
        }
        if (!parse_ipv6(host, out.bytes.data())) return std::nullopt;
        out.v6 = true;
    } else {
        // Splitting at the last colon leaves any earlier one in the host part, where parse_ipv4
        // refuses it; unbracketed IPv6 text is therefore rejected.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        if (!parse_ipv4(text.substr(0, colon), out.bytes.data())) return std::nullopt;
        port_text = text.substr(colon + 1);
    }
    const auto port = parse_decimal(port_text, 65535);
    if (!port) return std::nullopt;
    out.port = static_cast<std::uint16_t>(*port);
    return out;
}

bool is_socket_address(std::string_view text) {
    return parse_socket_address(text).has_value();
}

}  // namespace vqs::platform
