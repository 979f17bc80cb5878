// The alarm cache: when the next alarm is due, and firing due alarms into
// the listener's own spool as "TIMED PULSE" messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wyx/new_alarm/pulse_file.hpp"

namespace vqs {

// VQS_TRACE set, valid Unicode, not empty and not "0"; read at every call.
bool is_trace_enabled();

// The smallest epoch strictly after now_secs(), or none.
std::optional<std::int64_t> next_due_epoch(const std::vector<AlarmRecord>& records);

struct SplitDue {
    std::vector<AlarmRecord> remaining;  // not yet due, in the given order
    std::vector<AlarmRecord> fired;      // fired now, in the given order
};

// Fires every record whose epoch <= now_secs() (read once), in order.
SplitDue split_due(const std::vector<AlarmRecord>& records, std::string_view id);

// Fires what is due in `cache`; when anything fired, writes the pulse file
// back (write_back_after_firing) and replaces `cache` with what the file
// now holds. Returns true when anything fired. When `written_time` is given
// and anything fired, it receives the pulse file's last-write time taken
// under the write-back's lock (see write_back_after_firing): the
// time to remember instead of reading it again after the drain.
bool drain_due_into_cache(std::vector<AlarmRecord>& cache, std::string_view id,
                          const std::filesystem::path& pulse_path,
                          std::optional<platform::FileTime>* written_time = nullptr);

// "TIMED PULSE (target={}; fired={}): {}" into the listener's own spool.
void fire_alarm(const AlarmRecord& record, std::string_view id);

// The fired-alarm body for given target and firing texts.
std::string fired_alarm_body(std::string_view target, std::string_view fired,
                             std::string_view message);

}  // namespace vqs
