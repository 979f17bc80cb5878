// The listener's own writes of a pulse file: the write-back after firing,
// whole-file saves and the replacement they all go through. Callers that
// only plant, cancel or read alarms need <vqs/pulse_file.hpp> alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <vqs/pulse_file.hpp>
#include <vqs/result.hpp>

namespace vqs {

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
// A file that no longer parses, or cannot be read, is not written: the
// result then has `damage` set, `records` = `remaining` and `modified` as
// the file has it (the fired alarms stay in it, to fire again once it is
// mended: twice rather than never).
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
