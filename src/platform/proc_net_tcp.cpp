// Reading an owner uid out of the text of /proc/net/tcp and tcp6. Plain text
// handling, kept portable so its tests run everywhere.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/peer_owner.hpp"

namespace vqs::platform {
namespace {

// "0100007F:1F90" for 127.0.0.1:8080 on a little-endian machine: each
// 32-bit word as the machine holds it, %08X, then ":%04X" of the port.
std::string kernel_text(const SocketEnd& end) {
    const std::size_t words = end.v6 ? 4 : 1;
    std::string text;
    char buffer[16];
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        std::memcpy(&word, end.address.data() + 4 * i, 4);
        std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(word));
        text += buffer;
    }
    std::snprintf(buffer, sizeof buffer, ":%04X", static_cast<unsigned>(end.port));
    text += buffer;
    return text;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        if (at > start) fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Calls `row` with the fields of every line of `table`.
template <typename Row>
void for_each_row(std::string_view table, Row&& row) {
    std::size_t at = 0;
    while (at < table.size()) {
        std::size_t end = table.find('\n', at);
        if (end == std::string_view::npos) end = table.size();
        row(fields_of(table.substr(at, end - at)));
        at = end + 1;
    }
}

// Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid
// timeout inode ...
constexpr std::size_t k_local = 1, k_remote = 2, k_state = 3, k_uid = 7, k_inode = 9;
constexpr std::string_view k_listen_state = "0A";

// The row's uid when an open file holds its socket.
std::optional<std::uint32_t> held_uid(const std::vector<std::string_view>& fields) {
    const auto uid = decimal(fields[k_uid]);
    const auto inode = decimal(fields[k_inode]);
    if (!uid || !inode || *inode == 0 || *uid > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(*uid);
}

}  // namespace

std::vector<std::uint32_t> listener_uids_in_proc_net_tcp(std::string_view table,
                                                         const std::vector<SocketEnd>& ends) {
    std::vector<std::string> wanted;
    for (const auto& end : ends) wanted.push_back(kernel_text(end));
    std::vector<std::uint32_t> uids;
    for_each_row(table, [&](const std::vector<std::string_view>& fields) {
        if (fields.size() <= k_inode || fields[k_state] != k_listen_state) return;
        bool match = false;
        for (const auto& w : wanted) match = match || fields[k_local] == w;
        if (!match) return;
        if (const auto uid = held_uid(fields)) uids.push_back(*uid);
    });
    return uids;
}

std::optional<std::uint32_t> owner_uid_in_proc_net_tcp(std::string_view table,
                                                       const SocketEnd& local,
                                                       const SocketEnd& remote) {
    const std::string want_local = kernel_text(local);
    const std::string want_remote = kernel_text(remote);
    std::optional<std::uint32_t> found;
    bool seen = false;
    for_each_row(table, [&](const std::vector<std::string_view>& fields) {
        if (seen || fields.size() <= k_inode) return;
        if (fields[k_local] != want_local || fields[k_remote] != want_remote) return;
        seen = true;
        found = held_uid(fields);
    });
    return found;
}

}  // namespace vqs::platform
