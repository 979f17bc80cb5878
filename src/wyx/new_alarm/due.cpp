// The alarm cache: next deadline, firing due alarms into the listener's own
// spool, and the drain the poll loop runs after every wait.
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
    // Asked several times per loop iteration: the variable is read again
    // only after the environment was changed through the platform layer.
    struct Read {
        std::uint64_t generation = 0;
        bool enabled = false;
    };
    thread_local std::optional<Read> last;
    const std::uint64_t generation = platform::env_generation();
    if (!last || last->generation != generation) {
        const auto value = platform::get_env("VQS_TRACE");
        last = Read{generation, value && !value->empty() && *value != "0"};
    }
    return last->enabled;
}

std::optional<std::int64_t> next_due_epoch(const std::vector<AlarmRecord>& records) {
    const std::int64_t now = now_secs();
    std::optional<std::int64_t> next;
    for (const auto& record : records) {
        if (record.epoch > now && (!next || record.epoch < *next)) next = record.epoch;
    }
    return next;
}

SplitDue split_due(const std::vector<AlarmRecord>& records, std::string_view id,
                   FireErrorStreak* streak, const AlarmSpoolWrite* write) {
    const std::int64_t now = now_secs();
    SplitDue split;
    split.remaining.reserve(records.size());
    for (const auto& record : records) {
        if (record.epoch <= now && fire_alarm(record, id, streak, write)) {
            split.fired.push_back(record);
        } else {
            split.remaining.push_back(record);
        }
    }
    return split;
}

bool drain_due_into_cache(std::vector<AlarmRecord>& cache, std::string_view id,
                          const std::filesystem::path& pulse_path,
                          std::optional<platform::FileTime>* written_time, FireErrorStreak* streak,
                          const AlarmSpoolWrite* write, DeferredWriteBack* deferred) {
    const bool trace = is_trace_enabled();
    if (trace) {
        print_diagnostic("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) +
                         " entries\n");
    }
    if (cache.empty()) {
        if (trace) print_diagnostic("[DRAIN-DEBUG] cache empty, returning early\n");
        return false;
    }
    if (trace) {
        print_diagnostic("[DRAIN-DEBUG] now_secs()=" + std::to_string(now_secs()) +
                         ", entries: " + debug_entries(cache) + "\n");
    }
    SplitDue split = split_due(cache, id, streak, write);
    if (trace) {
        print_diagnostic("[DRAIN-DEBUG] fired=" + std::to_string(split.fired.size()) +
                         ", remaining=" + std::to_string(split.remaining.size()) + "\n");
    }
    if (split.fired.empty()) return false;
    if (deferred != nullptr) {
        cache = split.remaining;
        *deferred = DeferredWriteBack{std::move(split.remaining), std::move(split.fired)};
        return true;
    }
    // Written back under the pulse file's lock against the file as it is
    // now, so alarms planted since the cache was loaded are kept (and join
    // the cache) while the fired ones leave it.
    auto written = write_back_after_firing(pulse_path, split.remaining, split.fired);
    cache = std::move(written.records);
    // A file that no longer parses was left as it was: no time to remember.
    if (written_time != nullptr && !written.damage) *written_time = written.modified;
    return true;
}

Status fire_alarm(const AlarmRecord& record, std::string_view id, FireErrorStreak* streak,
                  const AlarmSpoolWrite* write) {
    const std::string fired = format_iso_local(now_secs());
    const std::string target = target_text(record.epoch);
    if (is_trace_enabled()) {
        print_diagnostic("[FIRE] epoch=" + std::to_string(record.epoch) + " target=" + target +
                         " message=" + record.message + "\n");
    }
    const std::string body = fired_alarm_body(target, fired, record.message);
    // Outside the guard: failing to create the wyxery directory is
    // unrecoverable and must end the listener thread.
    const auto base = write == nullptr ? wyxery_dir() : std::filesystem::path();
    Status status;
    try {
        status = write == nullptr ? spool_message(id, id, body, base) : (*write)(id, body);
    } catch (...) {
        print_diagnostic("[FIRE-PANIC] " + std::string(id) + ": Any { .. }\n");
        status = Error(ErrorKind::other, "spool write panicked");
    }
    if (status) {
        if (is_trace_enabled()) print_diagnostic("[FIRE] spooled to " + std::string(id) + "\n");
        if (streak != nullptr) streak->failing = false;
        return status;
    }
    if (streak == nullptr || !streak->failing) {
        print_diagnostic("[FIRE-ERROR] spool write failed for " + std::string(id) + ": " +
                         status.error().message + "\n");
    }
    if (streak != nullptr) streak->failing = true;
    return status;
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
