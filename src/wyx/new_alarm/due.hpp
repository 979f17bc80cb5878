// The alarm cache: when the next alarm is due, and firing due alarms into
// the listener's own spool as "TIMED PULSE" messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "wyx/new_alarm/pulse_file.hpp"

namespace vqs {

// VQS_TRACE set, valid Unicode, not empty and not "0"; read at every call.
bool is_trace_enabled();

// The smallest epoch strictly after now_secs(), or none.
std::optional<std::int64_t> next_due_epoch(const std::vector<AlarmRecord>& records);

struct SplitDue {
    std::vector<AlarmRecord> remaining;  // not yet due or not fired, in the given order
    std::vector<AlarmRecord> fired;      // fired now, in the given order
};

// Whether the listener's spool writes for alarms are failing. A
// "[FIRE-ERROR]" line marks the start of a streak of failures, not every
// retry; the first write that succeeds ends the streak.
struct FireErrorStreak {
    bool failing = false;
};

// How a fired alarm reaches the listener's own spool: one pending row from
// `from_id` holding `body`, and its ".has-messages" marker. Without one each
// alarm opens the spool for its write (spool_message); a listener that keeps
// its spool open passes a write through that connection.
using AlarmSpoolWrite = std::function<Status(std::string_view from_id, std::string_view body)>;

// Fires every record whose epoch <= now_secs() (read once), in order. A
// record whose spool write fails is not fired: it stays in `remaining` and
// fires at a later drain. Without a streak every failure is reported.
SplitDue split_due(const std::vector<AlarmRecord>& records, std::string_view id,
                   FireErrorStreak* streak = nullptr, const AlarmSpoolWrite* write = nullptr);

// Fires what is due in `cache`; when anything fired, writes the pulse file
// back (write_back_after_firing) and replaces `cache` with what the file
// now holds. Returns true when anything fired. When `written_time` is given
// and anything fired, it receives the pulse file's last-write time taken
// under the write-back's lock (see write_back_after_firing): the
// time to remember instead of reading it again after the drain; it is not
// set when the file no longer parses (the write-back left it as it was).
// Alarms that could not be fired stay in `cache` and in the file.
//
// With `deferred` the write-back is left to the caller: `cache` becomes the
// remaining records, `deferred` receives what write_back_after_firing needs,
// and `written_time` is not set. A listener uses this to print the fired
// alarms first: they are committed to the spool already, and a pulse file
// that still lists them after a crash only fires them twice.
struct DeferredWriteBack {
    std::vector<AlarmRecord> remaining;
    std::vector<AlarmRecord> fired;
};
bool drain_due_into_cache(std::vector<AlarmRecord>& cache, std::string_view id,
                          const std::filesystem::path& pulse_path,
                          std::optional<platform::FileTime>* written_time = nullptr,
                          FireErrorStreak* streak = nullptr, const AlarmSpoolWrite* write = nullptr,
                          DeferredWriteBack* deferred = nullptr);

// The fired-alarm text, "TIMED PULSE (target={}; fired={}): {}", in the
// pieces that both its writer (fired_alarm_body) and its reader (the alarm
// EVENT rendering) use: the opening, the two labelled times with their
// separator (the writer puts one space after it; the reader also takes more
// or none), the closing and what comes before the message.
namespace fired_alarm {
inline constexpr std::string_view k_open = "TIMED PULSE (";
inline constexpr std::string_view k_target = "target=";
inline constexpr char k_separator = ';';
inline constexpr std::string_view k_fired = "fired=";
inline constexpr char k_close = ')';
inline constexpr std::string_view k_before_message = ": ";
}  // namespace fired_alarm

// "TIMED PULSE (target={}; fired={}): {}" into the listener's own spool;
// fails when the spool write fails (reported on standard error as
// "[FIRE-ERROR]" when a streak of failures begins, or always without one).
Status fire_alarm(const AlarmRecord& record, std::string_view id, FireErrorStreak* streak = nullptr,
                  const AlarmSpoolWrite* write = nullptr);

// The fired-alarm body for given target and firing texts.
std::string fired_alarm_body(std::string_view target, std::string_view fired,
                             std::string_view message);

}  // namespace vqs
