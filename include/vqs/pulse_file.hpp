// The pulse file: one JSON array of alarms per listener, in the home's pulse
// directory, replaced whole through a temporary sibling and a rename.
//
// Writers (plant_alarm, and the listener's write-back after firing) serialise
// on a lock file beside the pulse file ("{id}.json.lock"), held only for the
// read-modify-write, so an alarm planted while the listener fires is never
// lost and a fired alarm is never written back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vqs/file_time.hpp>
#include <vqs/result.hpp>

namespace vqs {

struct AlarmRecord {
    std::string message;
    std::int64_t epoch = 0;
    friend bool operator==(const AlarmRecord&, const AlarmRecord&) = default;
};

// Why the alarms of an existing pulse file cannot be had, and where its
// text stops being a JSON array. A damaged file is never read as empty and
// never replaced by a writer that could not read it.
struct PulseFileDamage {
    struct Position {
        std::size_t offset = 0;  // 0-based byte offset of the first byte that does not fit
        std::size_t line = 1;    // 1-based
        std::size_t column = 1;  // 1-based, counted in bytes
    };
    std::string reason;
    // Absent when the file could not be read at all.
    std::optional<Position> position;
};

struct PulseFileSnapshot {
    std::vector<AlarmRecord> records;
    std::optional<platform::FileTime> modified;
    // Set when the file exists but its alarms cannot be had: it does not
    // parse as a JSON array (a hand edit gone wrong, a NUL, a byte that is
    // not UTF-8, nesting deeper than 128 levels, a truncated file) or cannot
    // be read. `records` is then empty and says nothing about the file. A
    // missing file, a zero-length one and one holding only JSON whitespace
    // have no alarms and are not damaged.
    std::optional<PulseFileDamage> damage;
};

// "<path> does not parse at line L, column C (byte O): <reason>", or
// "<path> cannot be read: <reason>".
std::string describe_damage(const std::filesystem::path& path, const PulseFileDamage& damage);

// pulse_dir()/"{id}.json" (creates the pulse directory when missing).
std::filesystem::path pulse_file_path(std::string_view id);

// The ids that have a pulse file in the pulse directory, sorted: the names
// of its regular files "{id}.json" without the suffix (the lock, temporary
// and damaged siblings end otherwise).
std::vector<std::string> pulse_file_ids();

// Alarm handles: the text that `wyx pulse` prints, `wyx alarms` shows and
// `wyx alarms --cancel` takes. Derived from the record alone, so it does not
// move when other alarms fire or are cancelled:
//   full form   "<epoch>-<hash>", hash = the top 24 bits of the 64-bit
//               FNV-1a hash of the message's bytes as six lower-case hex
//               digits; the k-th record (k >= 2, in file order) with the
//               same epoch and hash gets "-<k>" appended;
//   short form  "<epoch>" alone, shown when no other alarm has that epoch.
// The full form is always accepted; the short form while it names exactly
// one alarm.
std::string alarm_hash(std::string_view message);
// True when `text` has one of the two forms (whether or not it names an alarm).
bool is_alarm_handle(std::string_view text);
// The handle shown for each record, in order.
std::vector<std::string> alarm_handles(const std::vector<AlarmRecord>& records);
// The index of the record that `handle` names. Fails with
// ErrorKind::invalid_input for text that is no handle, ErrorKind::not_found
// when it names no alarm and ErrorKind::other when a short form names
// several (the message lists their full handles).
Result<std::size_t> find_alarm(const std::vector<AlarmRecord>& records, std::string_view handle);

// What plant_alarm does with a pulse file that does not parse: refuses
// (nothing written), or moves it aside whole to a sibling
// "<id>.json.damaged-<UTC time>" (never over an existing file) and plants
// into a new list.
enum class OnDamagedFile { refuse, move_aside };

struct PlantedAlarm {
    std::string handle;                                     // as alarm_handles shows it now
    std::optional<std::filesystem::path> damaged_moved_to;  // set by OnDamagedFile::move_aside
};

// Appends {"epoch","message","purpose"} to the listener's pulse file. A
// file that exists but cannot be read (held by another process) is retried
// for a short bounded time; then nothing is written. Fails, saying why, when
// the alarm was not planted (the file stayed unreadable or does not parse,
// the temporary sibling could not be written, the rename failed); prints
// nothing. A file that does not parse fails with ErrorKind::invalid_data
// and stays as it is, unless `on_damage` moves it aside.
Result<PlantedAlarm> plant_alarm(std::string_view id, std::int64_t epoch, std::string_view message,
                                 OnDamagedFile on_damage);
Status plant_alarm(std::string_view id, std::int64_t epoch, std::string_view message);

struct CancelledAlarm {
    AlarmRecord record;
    std::string handle;  // its full handle
};

// Takes back the alarm that `handle` names (find_alarm) from the pulse file
// of `id` and returns it. Works under the same lock as plant_alarm and the
// listener's write-back, on the file as it is then, so every other alarm
// stays as it stands (elements that do not qualify and extra keys
// included). Unlike a plant it never writes without the lock: a cancel that
// fails loses nothing. Fails with ErrorKind::not_found when there is no
// such alarm, and as find_alarm does; ErrorKind::invalid_data when the file
// does not parse (left as it is).
Result<CancelledAlarm> cancel_alarm(std::string_view id, std::string_view handle);

// Loads the records that qualify, in file order, with the last-write time;
// or, for a file that does not parse or cannot be read, where and why.
PulseFileSnapshot load_pulse_file(const std::filesystem::path& path);

}  // namespace vqs
