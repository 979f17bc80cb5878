// The pulse file: JSON reading and writing, replace-by-rename, planting, and
// the locked write-back after firing.
#include "wyx/new_alarm/pulse_file.hpp"

#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/wyxery/home.hpp"
#include "support/exists.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

using Json = nlohmann::ordered_json;

// Readers refuse documents nested deeper than this.
constexpr int k_max_depth = 128;

// plant_alarm: how long a pulse file that exists but cannot be read is
// retried (another process may hold it open without sharing on Windows),
// and the pause between attempts.
constexpr auto k_unreadable_retry_bound = std::chrono::milliseconds(1000);
constexpr auto k_unreadable_retry_pause = std::chrono::milliseconds(25);

// How long a writer waits for the pulse file's lock before it writes
// without it. A lost alarm is worse than the (rare) overlap the lock
// prevents, so a stuck lock holder only costs this much time per write.
constexpr auto k_lock_timeout = std::chrono::milliseconds(5000);

// True when no '[' or '{' outside a string opens a level beyond k_max_depth.
// Strings are skipped with their escapes, so the count is exact for every
// text that parses at all; other texts fail to parse anyway.
bool nesting_within_limit(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > k_max_depth) return false;
                break;
            case ']':
            case '}':
                --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

// Parses the whole text as a JSON array. Fails on invalid UTF-8, anything
// but JSON whitespace around the value, excessive nesting and non-arrays.
std::optional<Json> parse_array(std::string_view text) {
    // The parser would skip a UTF-8 byte-order mark silently; a file that
    // starts with one is not a pulse file.
    if (starts_with_utf8_bom(text)) return std::nullopt;
    // The parser stops at a NUL and ignores what follows it; a file holding
    // one, inside or after the JSON text, is not a pulse file.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (!is_valid_utf8(text)) return std::nullopt;
    if (!nesting_within_limit(text)) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_array()) return std::nullopt;
    return value;
}

// The record an array element yields, if it qualifies: an object with an
// integer "epoch" that fits int64 (no fraction, no exponent) and a string
// "message".
std::optional<AlarmRecord> record_from(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto epoch = element.find("epoch");
    const auto message = element.find("message");
    if (epoch == element.end() || message == element.end()) return std::nullopt;
    if (!message->is_string()) return std::nullopt;
    AlarmRecord record;
    if (epoch->is_number_integer() && !epoch->is_number_unsigned()) {
        record.epoch = epoch->get<std::int64_t>();
    } else if (epoch->is_number_unsigned()) {
        const auto value = epoch->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        record.epoch = static_cast<std::int64_t>(value);
    } else {
        return std::nullopt;
    }
    record.message = message->get<std::string>();
    return record;
}

std::vector<AlarmRecord> records_from(const Json& array) {
    std::vector<AlarmRecord> records;
    records.reserve(array.size());
    for (const auto& element : array) {
        if (auto record = record_from(element)) records.push_back(std::move(*record));
    }
    return records;
}

// Two-space pretty form without a final newline; non-ASCII as UTF-8. Text
// that is not valid UTF-8 (only possible through plant_alarm's arguments)
// is written with U+FFFD rather than failing the write.
std::string dump(const Json& value) {
    return value.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

// The pulse file's lock when it can be had within k_lock_timeout; none
// otherwise (the caller then writes unlocked).
std::optional<platform::FileLock> lock_pulse_file(const std::filesystem::path& pulse_path) {
    auto lock = platform::FileLock::acquire(lock_sibling(pulse_path), k_lock_timeout);
    if (!lock) return std::nullopt;
    return std::optional<platform::FileLock>(std::move(lock).value());
}

// Listeners notice a new plant only by a changed last-write time, but file
// systems stamp with a coarse clock (a timer tick), so two replacements in
// quick succession can carry the same time, and a clock set back can repeat
// an older one. Moves the new time just past the old one in those cases, so
// every replacement reads as a change even to a reader that missed some.
// (Ticks of one file are ordered on every platform.) The standard library
// sets times to the microsecond on POSIX but only to the second with
// MinGW, hence the second attempt.
void keep_time_moving_forward(const std::filesystem::path& target, platform::FileTime before,
                              std::filesystem::file_time_type before_stamp) {
    const auto moved_on = [&] {
        const auto after = platform::last_write_time(target);
        return !after || after->ticks > before.ticks;
    };
    for (const auto step : {std::chrono::microseconds(1), std::chrono::microseconds(1000000)}) {
        if (moved_on()) return;
        std::error_code ec;
        std::filesystem::last_write_time(target, before_stamp + step, ec);
        if (ec) return;
    }
}

}  // namespace

std::filesystem::path pulse_file_path(std::string_view id) {
    return pulse_path(id);
}

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                    std::string_view text) {
    const auto before = platform::last_write_time(target);
    std::error_code before_ec;
    const auto before_stamp = std::filesystem::last_write_time(target, before_ec);
    // Created fresh: a leftover temporary (or a link planted in its place)
    // is removed, never written through.
    if (auto written = create_fresh_file(temporary, text); !written) {
        return Error(written.error().kind,
                     "cannot write " + path_to_utf8(temporary) + ": " + written.error().message);
    }
    // A failed rename leaves the temporary where it is: the next replacement
    // overwrites it.
    if (auto renamed = platform::rename_replace(temporary, target); !renamed) {
        return Error(renamed.error().kind,
                     "cannot replace " + path_to_utf8(target) + ": " + renamed.error().message);
    }
    if (before && !before_ec) keep_time_moving_forward(target, *before, before_stamp);
    (void)platform::flush_file(target);
    return {};
}

std::string pulse_file_text(const std::vector<AlarmRecord>& records) {
    if (records.empty()) return "[]";
    Json array = Json::array();
    for (const auto& record : records) {
        Json object = Json::object();
        object["epoch"] = record.epoch;
        object["message"] = record.message;
        array.push_back(std::move(object));
    }
    return dump(array);
}

Status plant_alarm(std::string_view id, std::int64_t epoch, std::string_view message) {
    const auto target = pulse_file_path(id);
    const auto temporary = temporary_sibling(target);
    const auto lock = lock_pulse_file(target);

    // A file that exists but cannot be read is not an empty list: replacing
    // it would drop the alarms it holds. Retry for a bounded time, then give
    // up on this plant.
    Json list = Json::array();
    const auto deadline = std::chrono::steady_clock::now() + k_unreadable_retry_bound;
    while (exists_quietly(target)) {
        auto content = platform::read_file(target);
        if (content) {
            if (auto parsed = parse_array(*content)) list = std::move(*parsed);
            break;
        }
        if (content.error().kind == ErrorKind::not_found) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            return Error(content.error().kind,
                         "cannot read " + path_to_utf8(target) + ": " + content.error().message);
        }
        std::this_thread::sleep_for(k_unreadable_retry_pause);
    }

    Json alarm = Json::object();
    alarm["epoch"] = epoch;
    alarm["message"] = std::string(message);
    alarm["purpose"] = std::string(message);
    list.push_back(std::move(alarm));
    return replace_file(target, temporary, dump(list));
}

Result<AlarmRecord> cancel_alarm(std::string_view id, std::size_t index) {
    const auto target = pulse_file_path(id);
    const auto lock = lock_pulse_file(target);
    if (!lock) {
        return Error(ErrorKind::other, "the pulse file is locked by another writer; try again");
    }
    const auto content = platform::read_file(target);
    if (!content) {
        if (content.error().kind == ErrorKind::not_found) {
            return Error(ErrorKind::not_found, "no alarm planted");
        }
        return content.error();
    }
    auto list = parse_array(*content);
    if (!list)
        return Error(ErrorKind::invalid_data, "the pulse file is not a JSON array of alarms");

    std::size_t seen = 0;
    for (auto it = list->begin(); it != list->end(); ++it) {
        auto record = record_from(*it);
        if (!record) continue;
        if (seen++ != index) continue;
        list->erase(it);
        const auto temporary = temporary_sibling(target);
        const std::string text = list->empty() ? std::string("[]") : dump(*list);
        if (auto replaced = replace_file(target, temporary, text); !replaced) {
            return replaced.error();
        }
        return std::move(*record);
    }
    return Error(ErrorKind::not_found, "no alarm number " + std::to_string(index + 1));
}

PulseFileSnapshot load_pulse_file(const std::filesystem::path& path) {
    PulseFileSnapshot snapshot;
    if (!exists_quietly(path)) return snapshot;
    snapshot.modified = platform::last_write_time(path);
    const auto content = platform::read_file(path);
    if (!content) return snapshot;
    const auto array = parse_array(*content);
    if (!array) return snapshot;
    snapshot.records = records_from(*array);
    return snapshot;
}

void save_pulse_file(const std::filesystem::path& path, const std::vector<AlarmRecord>& records) {
    (void)replace_file(path, temporary_sibling(path), pulse_file_text(records));
}

PulseFileSnapshot write_back_after_firing(const std::filesystem::path& path,
                                          const std::vector<AlarmRecord>& remaining,
                                          const std::vector<AlarmRecord>& fired) {
    const auto lock = lock_pulse_file(path);

    // What the file holds now: the listener's load plus whatever was planted
    // since. If it cannot be had, the listener's own view is the best left.
    std::optional<std::vector<AlarmRecord>> current;
    if (exists_quietly(path)) {
        if (const auto content = platform::read_file(path)) {
            if (const auto array = parse_array(*content)) current = records_from(*array);
        }
    }

    PulseFileSnapshot written;
    if (!current) {
        written.records = remaining;
    } else {
        written.records = std::move(*current);
        for (const auto& gone : fired) {
            for (auto it = written.records.begin(); it != written.records.end(); ++it) {
                if (*it == gone) {
                    written.records.erase(it);
                    break;
                }
            }
        }
    }
    save_pulse_file(path, written.records);
    // Read while the lock is still held: no planter can have written since.
    written.modified = platform::last_write_time(path);
    return written;
}

}  // namespace vqs
