// The pulse file: one JSON array of alarms per listener, in the home's pulse
// directory, replaced whole through a temporary sibling and a rename.
//
// Writers (plant_alarm, and the listener's write-back after firing) serialise
// on a lock file beside the pulse file ("{id}.json.lock"), held only for the
// read-modify-write, so an alarm planted while the listener fires is never
// lost and a fired alarm is never written back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "support/result.hpp"

namespace vqs {

struct AlarmRecord {
    std::string message;
    std::int64_t epoch = 0;
    friend bool operator==(const AlarmRecord&, const AlarmRecord&) = default;
};

struct PulseFileSnapshot {
    std::vector<AlarmRecord> records;
    std::optional<platform::FileTime> modified;
};

// pulse_dir()/"{id}.json" (creates the pulse directory when missing).
std::filesystem::path pulse_file_path(std::string_view id);

// Appends {"epoch","message","purpose"} to the listener's pulse file. A
// file that exists but cannot be read (held by another process) is retried
// for a short bounded time; then nothing is written. Fails, saying why, when
// the alarm was not planted (the file stayed unreadable, the temporary
// sibling could not be written, the rename failed); prints nothing.
Status plant_alarm(std::string_view id, std::int64_t epoch, std::string_view message);

// Takes back the `index`-th alarm (0-based, among the records that qualify,
// in file order) from the pulse file of `id` and returns it. Works under the
// same lock as plant_alarm and the listener's write-back, on the file as it
// is then, so every other alarm stays as it stands (elements that do not
// qualify and extra keys included). Unlike a plant it never writes without
// the lock: a cancel that fails loses nothing. Fails with
// ErrorKind::not_found when there is no such alarm.
Result<AlarmRecord> cancel_alarm(std::string_view id, std::size_t index);

// Loads the records that qualify, in file order, with the last-write time.
PulseFileSnapshot load_pulse_file(const std::filesystem::path& path);

// Writes `records` ("[]" when empty) in the two-space pretty form. Never fails visibly.
void save_pulse_file(const std::filesystem::path& path, const std::vector<AlarmRecord>& records);

// The listener's write-back after firing: under the pulse file's lock,
// re-reads the file and removes one occurrence of each fired alarm, keeping
// every alarm planted since the listener loaded it. Returns the records the
// file now holds (the listener's new cache) and the file's last-write time
// read while the lock is still held. A listener remembers this time rather
// than reading it again afterwards: a plant landing in between would
// otherwise pass for the listener's own write. When nothing was planted
// meanwhile the file written is exactly save_pulse_file(path, remaining).
// Writers wait up to a few seconds for the lock and then write without it (a
// lost alarm is worse than the overlap the lock prevents).
PulseFileSnapshot write_back_after_firing(const std::filesystem::path& path,
                                          const std::vector<AlarmRecord>& remaining,
                                          const std::vector<AlarmRecord>& fired);

// Writes `text` to `temporary`, renames it over `target`, flushes the target.
// Fails when the temporary cannot be written or renamed (nothing replaced).
// Successive replacements of one target get strictly increasing last-write
// times, so each one reads as a change however coarse the file-system clock.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                    std::string_view text);

// The written form: two-space pretty JSON without a final newline.
std::string pulse_file_text(const std::vector<AlarmRecord>& records);

}  // namespace vqs
