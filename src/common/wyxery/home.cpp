// Home resolution, the paths below the home, and the perch marker files.
#include "common/wyxery/home.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <system_error>

#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

// A variable that is set, valid Unicode and not empty.
std::optional<std::string> non_empty_env(std::string_view name) {
    auto value = platform::get_env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// True when the file system reports metadata for `p` (following links). Any
// error counts as "nothing there": the caller then tries to create it and
// reports that failure instead.
bool exists_here(const path& p) {
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    if (ec) return false;
    return st.type() != std::filesystem::file_type::not_found &&
           st.type() != std::filesystem::file_type::none;
}

void ensure_directory(const path& p, std::string_view failure_message) {
    if (exists_here(p)) return;
    const Status created = create_home_directories(p);
    if (!created.ok()) throw FatalError(failure_message, created.error().message);
}

// Closes a loose home to group and others, saying so once per process
// (every path lookup passes here; a home that cannot be closed is said
// every time, as the state stays loose).
void tighten_home(const path& home) {
    static std::atomic<bool> warned{false};
    const Status closed = platform::restrict_to_owner(home);
    if (closed.ok() && warned.exchange(true)) return;
    const std::string line =
        closed.ok()
            ? "vqs: the home " + path_to_utf8(home) +
                  " was open to group or others; its mode is now 0700"
            : "vqs: the home " + path_to_utf8(home) +
                  " is open to group or others and could not be closed: " + closed.error().message;
    (void)platform::write_stderr(escape_controls(line) + "\n");
}

// The home: refused when another user owns it (as ssh refuses loose key
// files: that user could read and plant everything below it), closed when
// group or others may use it, created when missing.
void ensure_home(const path& home, std::string_view failure_message) {
    switch (platform::directory_access(home)) {
        case platform::DirectoryAccess::missing:
            ensure_directory(home, failure_message);
            return;
        case platform::DirectoryAccess::other_owner:
            throw FatalError("The vqs home belongs to another user", path_to_utf8(home));
        case platform::DirectoryAccess::open_to_others:
            tighten_home(home);
            return;
        case platform::DirectoryAccess::owner_only:
        case platform::DirectoryAccess::not_a_directory:
            return;
    }
}

// The system's per-user data directory (LOCALAPPDATA on Windows, the XDG
// data home elsewhere) joined with "vqs".
path default_home() {
    auto data = platform::default_data_home();
    if (!data) throw FatalError(data.error().message);
    return data.value() / "vqs";
}

constexpr std::string_view k_info_json = "info.json";
constexpr std::string_view k_ready = "ready";
constexpr std::string_view k_poison = "poison";
constexpr std::string_view k_idle_ready = ".idle-ready";
constexpr std::string_view k_has_messages = ".has-messages";
constexpr std::string_view k_stop = ".stop";
constexpr std::string_view k_acks = ".acks";
constexpr std::string_view k_status = "status";
constexpr std::string_view k_inbox = "inbox";
constexpr std::string_view k_spool_db = "spool.db";
constexpr std::string_view k_registry_db = ".registry";
constexpr std::string_view k_fallback_temporary_name = "new_alarm.json.tmp";

path perch_file(std::string_view id, std::string_view name) {
    return perch_dir(id) / path_from_utf8(name);
}

// `target` with `suffix` appended to its final component; none when the
// final component is unusable as text.
std::optional<path> sibling_with_suffix(const path& target, std::string_view suffix) {
    const auto file_name = target.filename();
    if (file_name.empty() || file_name == "." || file_name == "..") return std::nullopt;
    const std::string text = path_to_utf8(file_name);
    if (path_from_utf8(text) != file_name) return std::nullopt;
    return target.parent_path() / path_from_utf8(text + std::string(suffix));
}

}  // namespace

path home_dir() {
    if (auto configured = non_empty_env("VQS_HOME")) {
        path home = path_from_utf8(*configured);
        ensure_home(home, "Failed to create VQS_HOME directory");
        return home;
    }
    path home = default_home();
    ensure_home(home, "Failed to create vqs home directory");
    return home;
}

path wyxery_dir() {
    path dir = home_dir() / "wyxery";
    ensure_directory(dir, "Failed to create wyxery directory");
    return dir;
}

path pulse_dir() {
    path dir = home_dir() / "pulses";
    ensure_directory(dir, "Failed to create pulse directory");
    return dir;
}

path perch_dir(std::string_view id) {
    return wyxery_dir() / path_from_utf8(id);
}

path info_json_path(std::string_view id) {
    return perch_file(id, k_info_json);
}
path ready_path(std::string_view id) {
    return perch_file(id, k_ready);
}
path idle_ready_path(std::string_view id) {
    return perch_file(id, k_idle_ready);
}
path has_messages_path(std::string_view id) {
    return perch_file(id, k_has_messages);
}
path stop_path(std::string_view id) {
    return perch_file(id, k_stop);
}
path status_path(std::string_view id) {
    return perch_file(id, k_status);
}
path inbox_dir(std::string_view id) {
    return perch_file(id, k_inbox);
}

path poison_path(std::string_view id) {
    return perch_file(id, k_poison);
}

std::vector<path> perch_marker_paths(std::string_view id) {
    const path perch = perch_dir(id);
    std::vector<path> markers;
    for (const std::string_view name : {k_ready, k_poison, k_idle_ready, k_has_messages}) {
        markers.push_back(perch / path_from_utf8(name));
    }
    return markers;
}

path perch_dir_in(const path& wyxery, std::string_view id) {
    return wyxery / path_from_utf8(id);
}
path spool_db_path_in(const path& wyxery, std::string_view id) {
    return perch_dir_in(wyxery, id) / path_from_utf8(k_spool_db);
}
path registry_db_path_in(const path& wyxery) {
    return wyxery / path_from_utf8(k_registry_db);
}
path info_json_path_in(const path& perch) {
    return perch / path_from_utf8(k_info_json);
}

path pulse_path(std::string_view id) {
    return pulse_dir() / path_from_utf8(std::string(id) + ".json");
}

path temporary_sibling(const path& target) {
    if (auto sibling = sibling_with_suffix(target, ".tmp")) return *sibling;
    path directory = target.parent_path();
    if (directory.empty()) directory = ".";
    return directory / path_from_utf8(k_fallback_temporary_name);
}

path lock_sibling(const path& target) {
    path lock = target;
    lock += ".lock";
    return lock;
}

Status create_home_directories(const path& p) {
    return platform::create_private_directories(p);
}
path acks_path(std::string_view id) {
    return perch_file(id, k_acks);
}

Status create_marker(const path& p) {
    const Status made = platform::ensure_private_file(p);
    if (made.ok() || made.error().kind != ErrorKind::invalid_data) return made;
    return create_fresh_file(p, "");
}

Status create_fresh_file(const path& p, std::string_view data) {
    std::error_code ignored;
    std::filesystem::remove(p, ignored);
    return platform::create_new_file(p, data);
}

Status replace_home_file(const path& target, std::string_view data) {
    const path temporary = temporary_sibling(target);
    if (auto made = create_fresh_file(temporary, data); !made) return made;
    if (auto renamed = platform::rename_replace(temporary, target); !renamed) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return renamed;
    }
    return {};
}

Status prepare_store_file(const path& p) {
    return platform::ensure_private_file(p);
}

bool is_idle_ready(std::string_view id) {
    return exists_here(idle_ready_path(id));
}

void set_idle_ready(std::string_view id) {
    set_idle_marker(idle_ready_path(id));
}

void clear_idle_ready(std::string_view id) {
    clear_idle_marker(idle_ready_path(id));
}

void set_idle_marker(const path& idle_ready) {
    (void)create_marker(idle_ready);
}

void clear_idle_marker(const path& idle_ready) {
    std::error_code ec;
    std::filesystem::remove(idle_ready, ec);
}

// The write creates only the file: without a perch it fails, and that
// failure is swallowed like any other.
void set_has_messages(std::string_view id) {
    (void)create_marker(has_messages_path(id));
}

bool acknowledges_frames(std::string_view id) {
    return acknowledges_frames(id, wyxery_dir());
}

bool acknowledges_frames(std::string_view id, const path& base) {
    return exists_here(perch_dir_in(base, id) / path_from_utf8(k_acks));
}

std::string acks_marker_text(std::uint32_t pid, std::string_view address) {
    std::string text = std::to_string(pid);
    text += ' ';
    text += address;
    text += '\n';
    return text;
}

bool acknowledges_frames(std::string_view id, const path& base, std::uint32_t pid,
                         std::string_view address) {
    const auto text = platform::read_file(perch_dir_in(base, id) / path_from_utf8(k_acks));
    return text && *text == acks_marker_text(pid, address);
}

Status set_acknowledges_frames(std::string_view id, std::uint32_t pid, std::string_view address) {
    return replace_home_file(acks_path(id), acks_marker_text(pid, address));
}

void clear_acknowledges_frames(std::string_view id) {
    std::error_code ec;
    std::filesystem::remove(acks_path(id), ec);
}

std::string normalize_path(const path& p) {
    std::string text = path_to_utf8(p);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    // The extended-length prefix \\?\ reads "//?/" once the slashes are turned.
    constexpr std::string_view k_extended_prefix = "//?/";
    if (text.size() >= k_extended_prefix.size() && text.starts_with(k_extended_prefix)) {
        text.erase(0, k_extended_prefix.size());
    }
    return text;
}

}  // namespace vqs
