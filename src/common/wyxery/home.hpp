// The home layout: where the per-user home is, the paths below it, and the
// marker files through which a listener signals its state. Stateless: every
// call re-reads the environment and the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <vqs/result.hpp>

namespace vqs {

using std::filesystem::path;

// The home (VQS_HOME; on Windows LOCALAPPDATA\vqs or
// USERPROFILE\AppData\Local\vqs; on POSIX $XDG_DATA_HOME/vqs or
// $HOME/.local/share/vqs), created when missing. Throws FatalError on
// creation failure or when no variable names a home. Before anything is
// written the path is checked as OpenSSH checks the path to a user's
// files: every directory from the root down must be this user's or root's
// (the system's on Windows), and on POSIX none of them writable by group
// or others unless it is sticky (as /tmp is); otherwise FatalError "The
// path to the vqs home is open to other users", naming the directory. A
// home owned by another user, or named by another user's link, is refused
// (FatalError "The vqs home belongs to another user"). A link of this
// user's own (or root's) is followed, and the path it leads to is checked
// the same way. A home of this user's that group or others may use is
// closed to 0700, with one warning line on standard error per process.
path home_dir();

// Where home_dir() would put the home, with nothing checked or created:
// for readers that must leave no trace when there is nothing to read.
// Throws FatalError when no variable names a home.
path home_location();

// Whether only this user and the system can change the file `file` (a
// program to run), by the rule the path to the home is checked with: its
// path resolved (links followed), every directory from the root down this
// user's or the system's and not writable by group or others unless sticky,
// and the file itself theirs and not writable by group or others. The error
// (ErrorKind::permission_denied for an opening) names what is open.
Status check_trusted_file(const path& file);

// home/"wyxery" and home/"pulses", created when nothing exists there;
// FatalError "The vqs home belongs to another user" when another user owns
// what is there.
path wyxery_dir();
path pulse_dir();

// Per-listener paths: built by joining, never by concatenation. The id is
// joined unchanged (validation is the command line's job). None of these
// creates the perch itself.
path perch_dir(std::string_view id);
path info_json_path(std::string_view id);
path ready_path(std::string_view id);
path idle_ready_path(std::string_view id);
path has_messages_path(std::string_view id);
path stop_path(std::string_view id);    // perch/".stop"
path status_path(std::string_view id);  // perch/"status"
path inbox_dir(std::string_view id);    // perch/"inbox"
// perch/".acks": present while the listener's endpoint is registered and
// acknowledges every frame it printed or queued with one byte.
path acks_path(std::string_view id);

path poison_path(std::string_view id);  // perch/"poison"

// The perch markers the clean-up removes: ready, poison, .idle-ready,
// .has-messages.
std::vector<path> perch_marker_paths(std::string_view id);

// The same names below a given wyxery directory, for the stores that take
// theirs as an argument, and below a given perch.
path perch_dir_in(const path& wyxery, std::string_view id);
path spool_db_path_in(const path& wyxery, std::string_view id);  // wyxery/id/"spool.db"
path registry_db_path_in(const path& wyxery);                    // wyxery/".registry"
path info_json_path_in(const path& perch);                       // perch/"info.json"

// pulses/"<id>.json", the listener's pulse file.
path pulse_path(std::string_view id);

// The siblings a replaced file uses: "<name>.tmp" (written whole, then
// renamed over the file) and "<name>.lock". A path without a usable final
// component (empty, ".", "..", or not valid Unicode) gets the fixed
// temporary name "new_alarm.json.tmp".
path temporary_sibling(const path& target);
path lock_sibling(const path& target);

// The one way to create directories below the home: `p` and its missing
// parents, owner-only (0700 on POSIX). An existing directory is success;
// one on the way that another user owns is refused.
Status create_home_directories(const path& p);

// The ways to write files below the home: owner-only (0600 on POSIX), never
// through a link, and never into, over or in place of a file that another
// user owns (ErrorKind::permission_denied). Every file written below the home
// is made by one of them; the pulse file's replacement (replace_file in
// new_alarm/pulse_file.hpp) writes its temporary with create_fresh_file and
// adds the lock, the rename and the flush that file needs.
// An empty marker file; an existing file is kept, a link in its place is
// removed and a file created.
Status create_marker(const path& p);
// Whatever has the name `p` is removed (never followed), then `p` is
// created exclusively with `data`.
Status create_fresh_file(const path& p, std::string_view data);
// `target` replaced whole: its temporary sibling created fresh (a leftover
// one is removed, never written through), then renamed over `target`.
Status replace_home_file(const path& target, std::string_view data);
// A store's database file made to exist before SQLite opens it, so that it
// and the journal files SQLite gives its mode are owner-only; a link there
// is refused.
Status prepare_store_file(const path& p);

// Marker operations; they never fail (errors are swallowed).
bool is_idle_ready(std::string_view id);
void set_idle_ready(std::string_view id);
void clear_idle_ready(std::string_view id);
// The same two for a marker path derived once (the listener keeps its own):
// no look at the home on each call.
void set_idle_marker(const path& idle_ready);
void clear_idle_marker(const path& idle_ready);
void set_has_messages(std::string_view id);
// Whether the perch holds an ".acks" marker at all.
bool acknowledges_frames(std::string_view id);
// The same inside `base`, the wyxery directory a caller already holds.
bool acknowledges_frames(std::string_view id, const path& base);
// The ".acks" marker names the listener that made it: its pid and endpoint
// address, "<pid> <address>\n".
std::string acks_marker_text(std::uint32_t pid, std::string_view address);
// True only when the perch's marker names exactly the listener of a
// registry row (its pid and address): a marker left by another listener,
// or one that cannot be read, says nothing about this row.
bool acknowledges_frames(std::string_view id, const path& base, std::uint32_t pid,
                         std::string_view address);
// Writes the marker for `pid` and `address`, owner-only and whole (a
// temporary sibling renamed over it).
Status set_acknowledges_frames(std::string_view id, std::uint32_t pid, std::string_view address);
void clear_acknowledges_frames(std::string_view id);

// Forward-slash text form: lossy UTF-8, '\' -> '/', a leading "//?/" removed.
std::string normalize_path(const path& p);

}  // namespace vqs
