// Project identities from the working directory and git, the history merge
// into info.json, and local time stamps.
#include "common/wyxery/project.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/wyxery/home.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

bool has_entry(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    if (ec) return false;
    return st.type() != std::filesystem::file_type::not_found &&
           st.type() != std::filesystem::file_type::none;
}

// The last component of `dir` as text, or none when there is no last
// component (a root) or it is not valid Unicode. Validity is tested by a
// round trip, which works for both native encodings (UTF-8 bytes on POSIX,
// UTF-16 on Windows): the lossy conversion changes exactly the invalid names.
std::optional<std::string> last_component(const std::filesystem::path& dir) {
    const std::filesystem::path name = dir.filename();
    if (name.empty()) return std::nullopt;
    std::string text = path_to_utf8(name);
    if (path_from_utf8(text) != name) return std::nullopt;
    return text;
}

// The nearest directory from `start` upwards that holds a ".git" entry
// (a directory, or a file as in linked worktrees).
std::optional<std::filesystem::path> enclosing_repository(const std::filesystem::path& start) {
    std::filesystem::path dir = start;
    while (true) {
        if (has_entry(dir / ".git")) return dir;
        std::filesystem::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

std::vector<std::string> fallback_identities(const std::filesystem::path& cwd) {
    if (auto name = last_component(cwd)) return {std::move(*name)};
    return {};
}

platform::LocalTime local_time_or_throw(std::int64_t epoch_seconds) {
    auto local = platform::local_time(epoch_seconds);
    if (!local.ok()) throw FatalError("Failed to determine local time", local.error().message);
    return *local;
}

std::int64_t present_epoch_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(since).count();
}

}  // namespace

std::optional<std::string> remote_repository_name(std::string_view git_output) {
    if (!is_valid_utf8(git_output)) return std::nullopt;
    std::string_view text = trim_unicode_space(git_output);
    if (text.empty()) return std::nullopt;
    if (const auto slash = text.rfind('/'); slash != std::string_view::npos) {
        text.remove_prefix(slash + 1);
    }
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        text.remove_prefix(colon + 1);
    }
    if (text.ends_with(".git")) text.remove_suffix(4);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::vector<std::string> project_identities() {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return {};

    const auto repository = enclosing_repository(cwd);
    if (!repository) return fallback_identities(cwd);
    auto folder = last_component(*repository);
    if (!folder) return fallback_identities(cwd);

    std::vector<std::string> identities{std::move(*folder)};
    // git runs in the working directory itself, not the repository root; it
    // finds the repository from there as any command typed there would.
    const auto run =
        platform::run_captured("git", {"-C", path_to_utf8(cwd), "remote", "get-url", "origin"});
    if (run && run->exit_code == 0) {
        auto remote = remote_repository_name(run->output);
        if (remote && *remote != identities.front()) identities.push_back(std::move(*remote));
    }
    return identities;
}

void record_project_history(std::string_view wyx_id, const std::vector<std::string>& identities) {
    if (identities.empty()) return;
    const std::filesystem::path info_path = info_json_path(wyx_id);
    const auto text = platform::read_file(info_path);
    if (!text.ok() || !is_valid_utf8(*text)) return;
    // Not JSON when it starts with a byte-order mark, whatever the parser allows.
    if (starts_with_utf8_bom(*text)) return;

    auto object = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return;

    nlohmann::ordered_json history = nlohmann::ordered_json::array();
    if (auto found = object.find("project_history"); found != object.end() && found->is_array()) {
        history = *found;
    }
    std::set<std::string, std::less<>> seen;
    for (const auto& element : history) {
        if (element.is_string()) seen.insert(element.get<std::string>());
    }
    bool appended = false;
    for (const auto& identity : identities) {
        if (!seen.insert(identity).second) continue;
        history.push_back(identity);
        appended = true;
    }
    if (!appended) return;

    // An ordered object replaces an existing member in place and appends a
    // new one last.
    object["project_history"] = std::move(history);
    std::string compact;
    try {
        compact = object.dump();
    } catch (const nlohmann::ordered_json::exception&) {
        return;  // an identity that is not valid UTF-8
    }
    (void)platform::write_file(info_path, compact);
}

std::string_view zone_label(int utc_offset_seconds) {
    constexpr int k_hour = 3600;
    if (utc_offset_seconds == -8 * k_hour) return "PST";
    if (utc_offset_seconds == -7 * k_hour) return "PDT";
    return "PT";
}

std::string local_timestamp() {
    const platform::LocalTime local = local_time_or_throw(present_epoch_seconds());
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", local.year, local.month,
                  local.day, local.hour, local.minute, local.second);
    std::string stamp(buffer);
    stamp += ' ';
    stamp += zone_label(local.utc_offset_seconds);
    return stamp;
}

std::string format_iso_local(std::int64_t epoch_seconds) {
    const platform::LocalTime local = local_time_or_throw(epoch_seconds);
    const int offset = local.utc_offset_seconds;
    const char sign = offset < 0 ? '-' : '+';
    const int magnitude = std::abs(offset);
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.year,
                  local.month, local.day, local.hour, local.minute, local.second, sign,
                  magnitude / 3600, (magnitude % 3600) / 60);
    return buffer;
}

}  // namespace vqs
