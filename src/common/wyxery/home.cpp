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

constexpr std::string_view k_foreign_home = "The vqs home belongs to another user";
constexpr std::string_view k_unsafe_path = "The path to the vqs home is open to other users";
constexpr std::string_view k_open_directory = "A vqs directory is open to other users";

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

// A directory the home keeps (wyxery, pulses): created when nothing is
// there; refused when another user owns what is there (a link included),
// since whatever lies below it would be theirs to plant or read, and when
// group or others may write into it (they could plant perches, spools or
// pulse files). Its mode is never changed: the error names it and says
// what is wrong, and the user decides.
void ensure_directory(const path& p, std::string_view failure_message) {
    const auto facts = platform::entry_facts(p);
    if (facts && facts->kind != platform::EntryKind::missing) {
        if (facts->owner == platform::EntryOwner::other) {
            throw FatalError(k_foreign_home, path_to_utf8(p));
        }
        if (facts->kind == platform::EntryKind::directory && facts->writable_by_others) {
            throw FatalError(k_open_directory,
                             path_to_utf8(p) + " may be written by group or others");
        }
        if (exists_here(p)) return;
    }
    const Status created = create_home_directories(p);
    if (!created.ok()) throw FatalError(failure_message, created.error().message);
}

// A home that group or others may write into is left as it is: it may be a shared
// folder the user pointed VQS_HOME at (/tmp, say), and closing it would lock
// everyone else out. What the tools keep in it lies in the wyxery and
// pulses directories, which are the user's alone (ensure_directory). Said
// once per process (every path lookup passes here).
void warn_loose_home(const path& home) {
    static std::atomic<bool> warned{false};
    if (warned.exchange(true)) return;
    const std::string line =
        "vqs: the home " + path_to_utf8(home) +
        " may be written by group or others; it is left as it is, and what the "
        "tools "
        "keep lies in its wyxery and pulses directories, closed to others";
    (void)platform::write_stderr(escape_controls(line) + "\n");
}

// What lets another user change what lies below the directory or link `p`
// on a path: it is theirs, or group or others may write into it and it is
// not sticky (as /tmp is). None when only this user and the system can.
std::optional<std::string> open_on_the_way(const path& p, const platform::EntryFacts& facts) {
    if (facts.owner == platform::EntryOwner::other) {
        return path_to_utf8(p) + " belongs to another user";
    }
    if (facts.kind == platform::EntryKind::directory && facts.writable_by_others && !facts.sticky) {
        return path_to_utf8(p) + " may be written by group or others and is not sticky";
    }
    return std::nullopt;
}

// What the walk to the home found: whether a link lay on the way, and the
// facts of the home itself (kind `missing` when the walk stopped before).
struct HomeWalk {
    bool through_link = false;
    platform::EntryFacts home;
};

// Every component of `home` (absolute) from the root down, checked as
// OpenSSH checks the path to a user's files: each directory or link on the
// way owned by this user or the system, and no directory on the way
// writable by group or others unless it is sticky (as /tmp is). Otherwise
// another user could rename the home away and put one of theirs in its
// place. The walk stops at the first missing component (what follows is
// created owner-only) and at one that is neither a directory nor a link
// (creating below it fails and says so).
HomeWalk walk_to_home(const path& home) {
    HomeWalk walk;
    // The root ("/", "C:\\") as one component, then the names below it.
    std::vector<path> parts;
    if (home.has_root_path()) parts.push_back(home.root_path());
    for (const auto& name : home.relative_path()) {
        if (!name.empty()) parts.push_back(name);
    }
    path current;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        current /= parts[i];
        const bool last = i + 1 == parts.size();
        auto facts = platform::entry_facts(current);
        if (!facts) throw FatalError(k_unsafe_path, facts.error().message);
        if (facts->kind == platform::EntryKind::missing) break;
        if (last) {
            walk.home = *facts;
            break;
        }
        if (auto open = open_on_the_way(current, *facts)) throw FatalError(k_unsafe_path, *open);
        if (facts->kind == platform::EntryKind::link) walk.through_link = true;
        if (facts->kind == platform::EntryKind::other) break;
    }
    return walk;
}

// The home checked before anything is written: its path walked (above);
// the home itself refused when another user owns it or a link of another
// user names it (that user could read and plant everything below it), and
// left as it is, with one warning, when group or others may write into it; created
// when missing. A link of
// this user's own (or the system's) is followed, and the path it leads to
// is walked as well.
void ensure_home(const path& home, std::string_view failure_message) {
    std::error_code ec;
    path walked = std::filesystem::absolute(home, ec).lexically_normal();
    if (ec || walked.empty()) walked = home;
    HomeWalk walk = walk_to_home(walked);
    if (walk.home.kind == platform::EntryKind::link) {
        if (walk.home.owner == platform::EntryOwner::other) {
            throw FatalError(k_foreign_home, path_to_utf8(home));
        }
        walk.through_link = true;
    }
    if (walk.through_link) {
        const path resolved = std::filesystem::weakly_canonical(walked, ec);
        if (ec) throw FatalError(k_unsafe_path, path_to_utf8(home) + ": " + ec.message());
        walked = resolved;
        walk = walk_to_home(walked);
        // A link again, which only this user or the system could have put
        // there since: followed no further.
        if (walk.home.kind == platform::EntryKind::link) {
            throw FatalError(k_unsafe_path, path_to_utf8(walked) + " changed while it was checked");
        }
    }
    switch (walk.home.kind) {
        case platform::EntryKind::missing:
            ensure_directory(home, failure_message);
            return;
        case platform::EntryKind::directory:
        case platform::EntryKind::other:
            if (walk.home.owner != platform::EntryOwner::self) {
                throw FatalError(k_foreign_home, path_to_utf8(home));
            }
            if (walk.home.kind == platform::EntryKind::directory && walk.home.writable_by_others) {
                warn_loose_home(walked);
            }
            return;
        case platform::EntryKind::link:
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

path home_location() {
    if (auto configured = non_empty_env("VQS_HOME")) return path_from_utf8(*configured);
    return default_home();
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
    // What another user left there is theirs: neither removed nor replaced.
    if (auto facts = platform::entry_facts(p); facts &&
                                               facts->kind != platform::EntryKind::missing &&
                                               facts->owner == platform::EntryOwner::other) {
        return Error(ErrorKind::permission_denied,
                     "refusing to replace " + path_to_utf8(p) + ", which belongs to another user");
    }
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

Status check_trusted_file(const path& file) {
    std::error_code ec;
    const path resolved = std::filesystem::canonical(file, ec);
    if (ec) return Error(ErrorKind::not_found, path_to_utf8(file) + ": " + ec.message());
    path current;
    for (const auto& part : resolved) {
        if (part.empty()) continue;
        current /= part;
        auto facts = platform::entry_facts(current);
        if (!facts) return Error(ErrorKind::permission_denied, facts.error().message);
        if (current != resolved) {
            if (auto open = open_on_the_way(current, *facts)) {
                return Error(ErrorKind::permission_denied, *open);
            }
            continue;
        }
        if (facts->kind != platform::EntryKind::other) {
            return Error(ErrorKind::invalid_input, path_to_utf8(current) + " is not a file");
        }
        if (facts->owner == platform::EntryOwner::other) {
            return Error(ErrorKind::permission_denied,
                         path_to_utf8(current) + " belongs to another user");
        }
        if (facts->writable_by_others) {
            return Error(ErrorKind::permission_denied,
                         path_to_utf8(current) + " may be written by group or others");
        }
    }
    return {};
}

}  // namespace vqs
