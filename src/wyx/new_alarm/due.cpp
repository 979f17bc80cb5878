// The alarm cache: next deadline, and firing due alarms, the one place where
// alarms fire for the listener's start-up and its loop alike.
#include "wyx/new_alarm/due.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/now.hpp"
#include "common/spool/spool.hpp"
#include "common/wyxery/home.hpp"
#include "common/wyxery/local_time.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "support/fatal_error.hpp"
#include "wyx/new_alarm/pulse_file_write.hpp"

namespace vqs {
namespace {

// Diagnostics are best effort: a closed standard error must not stop firing.
void print_diagnostic(std::string_view text) {
    (void)platform::write_stderr(text);
}

void append_hex_escape(std::string& out, unsigned value) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), k_digits[value % 16]);
        value /= 16;
    } while (value != 0);
    out += "\\u{";
    out += digits;
    out += '}';
}

// A message in the trace lines' debug notation: double-quoted, with quote,
// backslash, line feed, carriage return and tab as backslash escapes and
// every other control character (C0, DEL, C1) as \u{hex}.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            append_hex_escape(out, byte);
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F, encoded as C2 80..C2 9F.
            append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
    return out;
}

std::string debug_entries(const std::vector<AlarmRecord>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i != 0) out += ", ";
        out += '(';
        out += std::to_string(records[i].epoch);
        out += ", ";
        out += debug_quoted(records[i].message);
        out += ')';
    }
    out += ']';
    return out;
}

// The due time as local time. Local time may not reach far-off moments
// (before 1970 on some systems, beyond the calendar's range everywhere);
// such an alarm still fires, its target shown as the raw epoch in decimal.
std::string target_text(std::int64_t epoch) {
    try {
        return format_iso_local(epoch);
    } catch (const FatalError&) {
        return std::to_string(epoch);
    }
}

}  // namespace

bool is_trace_enabled() {
    const auto value = platform::get_env("VQS_TRACE");
    return value && !value->empty() && *value != "0";
}

std::optional<std::int64_t> next_due_epoch(const std::vector<AlarmRecord>& records) {
    const std::int64_t now = now_secs();
    std::optional<std::int64_t> next;
    for (const auto& record : records) {
        if (record.epoch > now && (!next || record.epoch < *next)) next = record.epoch;
    }
    return next;
}

namespace {

// Fires one record through `deliver`, reporting as fire_alarm says.
Status fire_one(const AlarmRecord& record, std::string_view id, FireErrorStreak& streak,
                const AlarmDelivery& deliver) {
    const std::string fired = format_iso_local(now_secs());
    const std::string target = target_text(record.epoch);
    if (is_trace_enabled()) {
        print_diagnostic("[FIRE] epoch=" + std::to_string(record.epoch) + " target=" + target +
                         " message=" + record.message + "\n");
    }
    const std::string body = fired_alarm_body(target, fired, record.message);
    Status status;
    try {
        status = deliver(id, body);
    } catch (const FatalError&) {
        throw;
    } catch (...) {
        print_diagnostic("[FIRE-PANIC] " + std::string(id) + ": Any { .. }\n");
        status = Error(ErrorKind::other, "spool write panicked");
    }
    if (status) {
        if (is_trace_enabled()) print_diagnostic("[FIRE] spooled to " + std::string(id) + "\n");
        streak.failing = false;
        return status;
    }
    if (!streak.failing) {
        print_diagnostic("[FIRE-ERROR] spool write failed for " + std::string(id) + ": " +
                         status.error().message + "\n");
    }
    streak.failing = true;
    return status;
}

SplitDue split_with(const std::vector<AlarmRecord>& records, std::string_view id,
                    FireErrorStreak& streak, const AlarmDelivery& deliver) {
    const std::int64_t now = now_secs();
    SplitDue split;
    split.remaining.reserve(records.size());
    for (const auto& record : records) {
        if (record.epoch <= now && fire_one(record, id, streak, deliver)) {
            split.fired.push_back(record);
        } else {
            split.remaining.push_back(record);
        }
    }
    return split;
}

}  // namespace

AlarmDelivery spool_delivery(std::string_view id) {
    return [to = std::string(id)](std::string_view from_id, std::string_view body) {
        // Failing to create the wyxery directory is unrecoverable: it ends
        // the listener thread (fire_one lets it through).
        return spool_message(to, from_id, body, wyxery_dir());
    };
}

SplitDue fire_due(const std::vector<AlarmRecord>& records, std::string_view id,
                  FireErrorStreak& streak, const AlarmDelivery& deliver) {
    const bool trace = is_trace_enabled();
    if (trace) {
        print_diagnostic("[DRAIN-DEBUG] called with " + std::to_string(records.size()) +
                         " entries\n");
    }
    if (records.empty()) {
        if (trace) print_diagnostic("[DRAIN-DEBUG] cache empty, returning early\n");
        return {};
    }
    if (trace) {
        print_diagnostic("[DRAIN-DEBUG] now_secs()=" + std::to_string(now_secs()) +
                         ", entries: " + debug_entries(records) + "\n");
    }
    SplitDue split = split_with(records, id, streak, deliver);
    if (trace) {
        print_diagnostic("[DRAIN-DEBUG] fired=" + std::to_string(split.fired.size()) +
                         ", remaining=" + std::to_string(split.remaining.size()) + "\n");
    }
    return split;
}

SplitDue split_due(const std::vector<AlarmRecord>& records, std::string_view id) {
    FireErrorStreak every_failure;
    return split_with(records, id, every_failure, spool_delivery(id));
}

bool drain_due_into_cache(std::vector<AlarmRecord>& cache, std::string_view id,
                          const std::filesystem::path& pulse_path, FireErrorStreak& streak) {
    SplitDue split = fire_due(cache, id, streak, spool_delivery(id));
    if (split.fired.empty()) return false;
    // Written back under the pulse file's lock against the file as it is
    // now, so alarms planted since the cache was loaded are kept (and join
    // the cache) while the fired ones leave it.
    cache = write_back_after_firing(pulse_path, split.remaining, split.fired).records;
    return true;
}

bool drain_due_into_cache(std::vector<AlarmRecord>& cache, std::string_view id,
                          const std::filesystem::path& pulse_path) {
    FireErrorStreak every_failure;
    return drain_due_into_cache(cache, id, pulse_path, every_failure);
}

Status fire_alarm(const AlarmRecord& record, std::string_view id, FireErrorStreak& streak) {
    return fire_one(record, id, streak, spool_delivery(id));
}

Status fire_alarm(const AlarmRecord& record, std::string_view id) {
    FireErrorStreak every_failure;
    return fire_alarm(record, id, every_failure);
}

std::string fired_alarm_body(std::string_view target, std::string_view fired,
                             std::string_view message) {
    using namespace fired_alarm;
    std::string body;
    body.append(k_open).append(k_target).append(target);
    body.append(1, k_separator).append(1, ' ').append(k_fired).append(fired);
    body.append(1, k_close).append(k_before_message).append(message);
    return body;
}

}  // namespace vqs
