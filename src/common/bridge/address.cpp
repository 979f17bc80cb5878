// Addresses of agents on other machines.
#include "common/bridge/address.hpp"

namespace vqs {
namespace {

// Splits ids of the form "agent@host", checks the host part, and rewrites text so that it fits one
// token of a subject or key. The same byte test, plain_byte, decides which hosts pass and which
// bytes subject_token leaves alone, so an accepted host comes out of subject_token unchanged.
constexpr std::size_t k_max_host_bytes = 64;

bool plain_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > k_max_host_bytes) return false;
    for (const char c : host) {
        if (!plain_byte(c)) return false;
    }
    return true;
}

Result<std::optional<RemoteAddress>> parse_address(std::string_view id) {
    // An agent may itself hold an '@': "a@b@c" gives agent "a@b" and host "c".
    const auto at = id.rfind('@');
    if (at == std::string_view::npos) return std::optional<RemoteAddress>{};
    const std::string_view agent = id.substr(0, at);
    const std::string_view host = id.substr(at + 1);
    if (agent.empty()) {
        return Error(ErrorKind::invalid_input, "the address names no agent before '@'");
    }
    if (!is_host_name(host)) {
        return Error(ErrorKind::invalid_input,
                     "the host after '@' must be 1 to 64 letters, digits, '-' or '_'");
    }
    return std::optional<RemoteAddress>{RemoteAddress{std::string(agent), std::string(host)}};
}

std::string address_text(const RemoteAddress& address) {
    return address.agent + "@" + address.host;
}

std::string subject_token(std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string token;
    token.reserve(text.size());
    for (const char c : text) {
        if (plain_byte(c)) {
            token.push_back(c);
            continue;
        }
        // Where char is signed, a byte above 0x7F would shift to a negative index into k_hex.
        const auto byte = static_cast<unsigned char>(c);
        // '=' is not a plain byte, so a literal one becomes "=3D" and cannot be mistaken for an
        // escape.
        token.push_back('=');
        token.push_back(k_hex[byte >> 4]);
        token.push_back(k_hex[byte & 0x0F]);
    }
    return token;
}

}  // namespace vqs
