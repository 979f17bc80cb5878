// The session record info.json: its typed form, strict reader (and the
// project history merge's lenient one), compact writer, and the values it
// needs (session id, parent process id).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <vqs/result.hpp>
#include "platform/process.hpp"

namespace vqs {

enum class SessionState { listener, capsule, live, psyche, spine, touch, working };

std::string_view session_state_name(SessionState state);

// A number (process id) or a text marker such as "BUSY"; told apart by JSON type.
using PidValue = std::variant<std::uint32_t, std::string>;

struct InfoJson {
    std::string wyx_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    SessionState state = SessionState::listener;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    std::vector<std::string> project_history;

    friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// "started" = local_timestamp() now; no parent_id/agent_id; empty history.
InfoJson build_info_json(std::string_view wyx_id, std::string_view mode, std::uint32_t pid,
                         std::string_view session_id, SessionState state,
                         std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

// The compact JSON form (members in order, absent optionals left out).
std::string serialize_info_json(const InfoJson& record);

// Strict reading rules; none means "unreadable".
std::optional<InfoJson> parse_info_json(std::string_view text);
std::optional<InfoJson> read_info_json(const std::filesystem::path& path);

// The project history merge, which reads the record leniently (any JSON
// object): appends identities not yet present to info.json's
// "project_history"; rewrites the file only when something was appended.
// Never fails.
void record_project_history(std::string_view wyx_id, const std::vector<std::string>& identities);

// Serialises and writes the whole file (create or truncate). The error kind
// is ErrorKind::serialize or ErrorKind::other (write failed).
Status write_info_json(const InfoJson& record, const std::filesystem::path& path);

// The numeric pid of perch/"info.json", or none (unreadable, or a text pid).
std::optional<std::uint32_t> read_live_pid(const std::filesystem::path& perch);

// Rewrites the record with "pid": "BUSY"; every failure is ignored.
void mark_session_busy(const std::filesystem::path& info_path);

// "{nanoseconds since epoch}-{pid}". Throws FatalError before the epoch.
std::string generate_session_id();

// The nearest ancestor (within 10 levels) whose lower-cased executable name
// begins with "claude", else the immediate parent, else none.
std::optional<std::uint32_t> find_parent_pid();
std::optional<std::uint32_t> find_parent_pid_in(const std::vector<platform::ProcessEntry>& table,
                                                std::uint32_t self);

}  // namespace vqs
