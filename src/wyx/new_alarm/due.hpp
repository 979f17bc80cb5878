// The alarm cache: when the next alarm is due, and firing due alarms as
// "TIMED PULSE" messages, printed or queued by the listener or put into its
// spool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vqs/pulse_file.hpp>
#include <vqs/result.hpp>

namespace vqs {

// VQS_TRACE set, valid Unicode, not empty and not "0"; the environment is
// looked at afresh at every call, so tracing can be switched while the
// listener runs.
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

// How a fired alarm reaches its agent: one message from `from_id` (the
// listener's own id) holding `body`, printed or queued by the caller. A
// failure leaves the alarm unfired.
using AlarmDelivery = std::function<Status(std::string_view from_id, std::string_view body)>;

// The delivery of the stores: one pending row in the spool of `id` below
// wyxery_dir(), opened for the write (spool_message).
AlarmDelivery spool_delivery(std::string_view id);

// The one place where alarms fire. Every record whose epoch <= now_secs()
// (read once) is fired in order: its "TIMED PULSE" text goes to `deliver`.
// A record whose delivery fails is not fired: it stays in `remaining` and
// fires at a later call ("[FIRE-ERROR]" once per streak of failures). With
// tracing on, the "[DRAIN-DEBUG]" lines. The pulse file is left as it is:
// once what fired went out, the caller writes it back
// (write_back_after_firing with `remaining` and `fired`).
SplitDue fire_due(const std::vector<AlarmRecord>& records, std::string_view id,
                  FireErrorStreak& streak, const AlarmDelivery& deliver);

// fire_due into the spool without the trace lines, every failure reported.
SplitDue split_due(const std::vector<AlarmRecord>& records, std::string_view id);

// fire_due into the spool; when anything fired, writes the pulse file back
// (write_back_after_firing) and replaces `cache` with what the file now
// holds. Returns true when anything fired. Alarms that could not be fired
// stay in `cache` and in the file.
bool drain_due_into_cache(std::vector<AlarmRecord>& cache, std::string_view id,
                          const std::filesystem::path& pulse_path, FireErrorStreak& streak);
bool drain_due_into_cache(std::vector<AlarmRecord>& cache, std::string_view id,
                          const std::filesystem::path& pulse_path);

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
// "[FIRE-ERROR]" when a streak of failures begins).
Status fire_alarm(const AlarmRecord& record, std::string_view id, FireErrorStreak& streak);
// The same, every failure reported.
Status fire_alarm(const AlarmRecord& record, std::string_view id);

// The fired-alarm body for given target and firing texts.
std::string fired_alarm_body(std::string_view target, std::string_view fired,
                             std::string_view message);

}  // namespace vqs
