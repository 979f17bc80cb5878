// The pulse file: JSON reading and writing, replace-by-rename, planting, and
// the locked write-back after firing.
#include <vqs/pulse_file.hpp>
#include "wyx/new_alarm/pulse_file_write.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/now.hpp"
#include "common/wyxery/home.hpp"
#include "platform/fs.hpp"
#include "support/exists.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

using Json = nlohmann::ordered_json;

// Readers refuse documents nested deeper than this.
constexpr std::size_t k_max_depth = 128;

// plant_alarm: how long a pulse file that exists but cannot be read is
// retried (another process may hold it open without sharing on Windows),
// and the pause between attempts.
constexpr auto k_unreadable_retry_bound = std::chrono::milliseconds(1000);
constexpr auto k_unreadable_retry_pause = std::chrono::milliseconds(25);

// How long a writer waits for the pulse file's lock before it writes
// without it. A lost alarm is worse than the (rare) overlap the lock
// prevents, so a stuck lock holder only costs this much time per write.
constexpr auto k_lock_timeout = std::chrono::milliseconds(5000);

constexpr std::string_view k_json_whitespace = " \t\n\r";

// How many numbered ".damaged-<time>" siblings a move aside tries before it
// gives up (the first one free wins; none is ever overwritten).
constexpr int k_damaged_sibling_attempts = 100;

PulseFileDamage::Position position_at(std::string_view text, std::size_t offset) {
    PulseFileDamage::Position position;
    position.offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < position.offset; ++i) {
        if (text[i] == '\n') {
            ++position.line;
            position.column = 1;
        } else {
            ++position.column;
        }
    }
    return position;
}

PulseFileDamage damage_at(std::string_view text, std::size_t offset, std::string reason) {
    return PulseFileDamage{std::move(reason), position_at(text, offset)};
}

std::string hex_byte(unsigned char byte) {
    static constexpr char k_digits[] = "0123456789abcdef";
    return std::string("0x") + k_digits[byte >> 4] + k_digits[byte & 0xF];
}

// The first byte that no pulse file may hold, whatever the JSON around it:
// a leading byte-order mark (the parser would skip it silently), a NUL (the
// parser would stop there and ignore what follows), a byte that is not
// UTF-8, or a '[' or '{' that opens a level beyond k_max_depth (the parser
// and the JSON values recurse per level).
std::optional<PulseFileDamage> first_forbidden_byte(std::string_view text) {
    if (starts_with_utf8_bom(text)) {
        return damage_at(text, 0, "a byte-order mark before the JSON text");
    }
    const auto too_deep = json_nesting_beyond(text, k_max_depth);
    const std::size_t end = too_deep ? *too_deep : text.size();
    std::size_t i = 0;
    while (i < end) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0) return damage_at(text, i, "a NUL byte");
        if (byte >= 0x80) {
            const Utf8Step step = decode_utf8(text.substr(i));
            if (!step.valid)
                return damage_at(text, i, "a byte that is not UTF-8 (" + hex_byte(byte) + ")");
            i += step.length;
            continue;
        }
        ++i;
    }
    if (too_deep) {
        return damage_at(text, *too_deep,
                         "nesting deeper than " + std::to_string(k_max_depth) + " levels");
    }
    return std::nullopt;
}

// The parser's own words, without its "[json.exception...] parse error at
// line L, column C: " preamble (the position is given separately).
std::string parser_reason(std::string_view what) {
    const auto column = what.find("column ");
    const auto colon = what.find(": ", column == std::string_view::npos ? 0 : column);
    if (colon == std::string_view::npos) return std::string(what);
    return std::string(what.substr(colon + 2));
}

const char* kind_name(const Json& value) {
    return value.is_object()    ? "an object"
           : value.is_string()  ? "a string"
           : value.is_number()  ? "a number"
           : value.is_boolean() ? "a boolean"
                                : "null";
}

struct ParsedPulseText {
    std::optional<Json> array;
    std::optional<PulseFileDamage> damage;
};

// Parses the whole text as a JSON array: an empty array for text that is
// empty or only JSON whitespace, else where and why it is not one.
ParsedPulseText parse_pulse_text(std::string_view text) {
    auto forbidden = first_forbidden_byte(text);
    // Only the text before the first forbidden byte goes to the parser, so
    // the failure reported is the earliest one either finds.
    const std::string_view head = forbidden ? text.substr(0, forbidden->position->offset) : text;
    const auto first_value = head.find_first_not_of(k_json_whitespace);
    if (first_value == std::string_view::npos) {
        if (forbidden) return {std::nullopt, std::move(forbidden)};
        return {Json::array(), std::nullopt};
    }
    try {
        Json value = Json::parse(head.begin(), head.end());
        if (forbidden) return {std::nullopt, std::move(forbidden)};
        if (!value.is_array()) {
            return {std::nullopt, damage_at(text, first_value,
                                            std::string("the top-level value is ") +
                                                kind_name(value) + ", not an array")};
        }
        return {std::move(value), std::nullopt};
    } catch (const Json::parse_error& error) {
        // `byte` counts the bytes read, the one that failed included.
        const std::size_t offset = error.byte == 0 ? 0 : error.byte - 1;
        if (forbidden && offset >= forbidden->position->offset) {
            return {std::nullopt, std::move(forbidden)};
        }
        return {std::nullopt, damage_at(text, offset, parser_reason(error.what()))};
    } catch (const Json::exception& error) {
        return {std::nullopt, damage_at(text, 0, parser_reason(error.what()))};
    }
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

// "YYYYMMDDTHHMMSSZ" of `secs` since the Unix epoch, in UTC.
std::string utc_stamp(std::int64_t secs) {
    using namespace std::chrono;
    const sys_seconds moment{seconds(secs)};
    const auto day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss time{moment - day};
    const auto two = [](long value) {
        return std::string(value < 10 ? "0" : "") + std::to_string(value);
    };
    return std::to_string(static_cast<int>(date.year())) +
           two(static_cast<long>(static_cast<unsigned>(date.month()))) +
           two(static_cast<long>(static_cast<unsigned>(date.day()))) + "T" +
           two(static_cast<long>(time.hours().count())) +
           two(static_cast<long>(time.minutes().count())) +
           two(static_cast<long>(time.seconds().count())) + "Z";
}

// Keeps the bytes of a damaged pulse file in a new sibling
// "<name>.damaged-<UTC time>" ("-2", "-3" ... appended while that name is
// taken; an existing file is never replaced) and returns its path.
Result<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& target,
                                                std::string_view bytes) {
    const std::string base = path_to_utf8(target.filename()) + ".damaged-" + utc_stamp(now_secs());
    for (int n = 1; n <= k_damaged_sibling_attempts; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        const auto sibling = target.parent_path() / path_from_utf8(name);
        const Status created = platform::create_new_file(sibling, bytes);
        if (created) return sibling;
        if (created.error().kind != ErrorKind::already_exists) {
            return Error(created.error().kind, "cannot keep the damaged file as " +
                                                   path_to_utf8(sibling) + ": " +
                                                   created.error().message);
        }
    }
    return Error(ErrorKind::already_exists,
                 "cannot keep the damaged file: every name " + base + "[-N] is taken");
}

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The full handle of each record, in order.
std::vector<std::string> full_handles(const std::vector<AlarmRecord>& records) {
    std::vector<std::string> handles;
    handles.reserve(records.size());
    std::map<std::string, int> seen;
    for (const auto& record : records) {
        std::string handle = std::to_string(record.epoch) + "-" + alarm_hash(record.message);
        const int occurrence = ++seen[handle];
        if (occurrence > 1) handle += "-" + std::to_string(occurrence);
        handles.push_back(std::move(handle));
    }
    return handles;
}

// The epoch of a handle's text when it has the form "<epoch>" or
// "<epoch>-<6 hex>[-<k>]"; `is_short` tells which.
std::optional<std::int64_t> handle_epoch(std::string_view handle, bool& is_short) {
    std::size_t digits_end = handle.starts_with('-') ? 1 : 0;
    while (digits_end < handle.size() && handle[digits_end] >= '0' && handle[digits_end] <= '9') {
        ++digits_end;
    }
    std::int64_t epoch = 0;
    const auto [end, ec] = std::from_chars(handle.data(), handle.data() + digits_end, epoch);
    if (ec != std::errc{} || end != handle.data() + digits_end) return std::nullopt;
    is_short = digits_end == handle.size();
    if (is_short) return epoch;
    std::string_view rest = handle.substr(digits_end);
    const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (rest.size() < 7 || rest[0] != '-' ||
        !std::all_of(rest.begin() + 1, rest.begin() + 7, is_hex))
        return std::nullopt;
    rest.remove_prefix(7);
    if (rest.empty()) return epoch;
    if (rest.size() < 2 || rest[0] != '-' ||
        !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return epoch;
}

}  // namespace

std::filesystem::path pulse_file_path(std::string_view id) {
    return pulse_path(id);
}

std::vector<std::string> pulse_file_ids() {
    constexpr std::string_view suffix = ".json";
    std::vector<std::string> ids;
    std::error_code error;
    for (std::filesystem::directory_iterator it(pulse_dir(), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code type_error;
        if (!it->is_regular_file(type_error)) continue;
        const std::string name = path_to_utf8(it->path().filename());
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            ids.push_back(name.substr(0, name.size() - suffix.size()));
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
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

std::string describe_damage(const std::filesystem::path& path, const PulseFileDamage& damage) {
    std::string text = path_to_utf8(path);
    if (!damage.position) return text + " cannot be read: " + escape_controls(damage.reason);
    const auto& at = *damage.position;
    return text + " does not parse at line " + std::to_string(at.line) + ", column " +
           std::to_string(at.column) + " (byte " + std::to_string(at.offset) +
           "): " + escape_controls(damage.reason);
}

std::string alarm_hash(std::string_view message) {
    static constexpr char k_digits[] = "0123456789abcdef";
    const std::uint64_t top = fnv1a_64(message) >> 40;
    std::string hash(6, '0');
    for (int i = 0; i < 6; ++i) hash[5 - i] = k_digits[(top >> (4 * i)) & 0xF];
    return hash;
}

bool is_alarm_handle(std::string_view text) {
    bool is_short = false;
    return handle_epoch(text, is_short).has_value();
}

std::vector<std::string> alarm_handles(const std::vector<AlarmRecord>& records) {
    std::map<std::int64_t, int> per_epoch;
    for (const auto& record : records) ++per_epoch[record.epoch];
    std::vector<std::string> handles = full_handles(records);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (per_epoch[records[i].epoch] == 1) handles[i] = std::to_string(records[i].epoch);
    }
    return handles;
}

Result<std::size_t> find_alarm(const std::vector<AlarmRecord>& records, std::string_view handle) {
    bool is_short = false;
    const auto epoch = handle_epoch(handle, is_short);
    if (!epoch) {
        return Error(ErrorKind::invalid_input,
                     "\"" + escape_controls(handle) +
                         "\" is not an alarm handle (<epoch> or <epoch>-<6 hex digits>[-N], as "
                         "wyx alarms shows them)");
    }
    const auto full = full_handles(records);
    if (!is_short) {
        for (std::size_t i = 0; i < full.size(); ++i) {
            if (full[i] == handle) return i;
        }
        return Error(ErrorKind::not_found, "no alarm has the handle " + std::string(handle));
    }
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].epoch == *epoch) matches.push_back(i);
    }
    if (matches.empty()) {
        return Error(ErrorKind::not_found, "no alarm has the handle " + std::string(handle));
    }
    if (matches.size() > 1) {
        std::string names;
        for (const auto index : matches) names += (names.empty() ? "" : ", ") + full[index];
        return Error(ErrorKind::other, "the handle " + std::string(handle) + " names " +
                                           std::to_string(matches.size()) +
                                           " alarms; give one of " + names);
    }
    return matches.front();
}

Status plant_alarm(std::string_view id, std::int64_t epoch, std::string_view message) {
    auto planted = plant_alarm(id, epoch, message, OnDamagedFile::refuse);
    if (!planted) return planted.error();
    return {};
}

Result<PlantedAlarm> plant_alarm(std::string_view id, std::int64_t epoch, std::string_view message,
                                 OnDamagedFile on_damage) {
    const auto target = pulse_file_path(id);
    const auto temporary = temporary_sibling(target);
    const auto lock = lock_pulse_file(target);

    // A file that exists but cannot be read is not an empty list: replacing
    // it would drop the alarms it holds. Retry for a bounded time, then give
    // up on this plant. One that does not parse is no empty list either:
    // it stays as it is, or its bytes are kept aside first.
    PlantedAlarm planted;
    Json list = Json::array();
    const auto deadline = std::chrono::steady_clock::now() + k_unreadable_retry_bound;
    while (exists_quietly(target)) {
        auto content = platform::read_file(target);
        if (content) {
            auto parsed = parse_pulse_text(*content);
            if (!parsed.damage) {
                list = std::move(*parsed.array);
                break;
            }
            if (on_damage == OnDamagedFile::refuse) {
                return Error(ErrorKind::invalid_data, describe_damage(target, *parsed.damage));
            }
            auto kept = keep_damaged_copy(target, *content);
            if (!kept) return kept.error();
            planted.damaged_moved_to = std::move(kept).value();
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
    const std::string text = dump(list);
    if (auto replaced = replace_file(target, temporary, text); !replaced) {
        return replaced.error();
    }
    // The handle of the alarm as the file now holds it (a message that is
    // not UTF-8 was written with U+FFFD): the last record.
    const auto written = parse_pulse_text(text);
    if (written.array) {
        const auto handles = alarm_handles(records_from(*written.array));
        if (!handles.empty()) planted.handle = handles.back();
    }
    return planted;
}

Result<CancelledAlarm> cancel_alarm(std::string_view id, std::string_view handle) {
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
    auto parsed = parse_pulse_text(*content);
    if (parsed.damage) {
        return Error(ErrorKind::invalid_data, describe_damage(target, *parsed.damage));
    }
    Json& list = *parsed.array;

    // The qualifying records, and where each one stands in the array.
    std::vector<AlarmRecord> records;
    std::vector<std::size_t> element_of;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (auto record = record_from(list[i])) {
            records.push_back(std::move(*record));
            element_of.push_back(i);
        }
    }
    const auto found = find_alarm(records, handle);
    if (!found) return found.error();
    CancelledAlarm cancelled{records[*found], full_handles(records)[*found]};
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(element_of[*found]));
    const auto temporary = temporary_sibling(target);
    const std::string text = list.empty() ? std::string("[]") : dump(list);
    if (auto replaced = replace_file(target, temporary, text); !replaced) {
        return replaced.error();
    }
    return cancelled;
}

PulseFileSnapshot load_pulse_file(const std::filesystem::path& path) {
    PulseFileSnapshot snapshot;
    if (!exists_quietly(path)) return snapshot;
    snapshot.modified = platform::last_write_time(path);
    const auto content = platform::read_file(path);
    if (!content) {
        if (content.error().kind == ErrorKind::not_found) {
            snapshot.modified.reset();  // gone since: a missing file
        } else {
            snapshot.damage = PulseFileDamage{content.error().message, std::nullopt};
        }
        return snapshot;
    }
    auto parsed = parse_pulse_text(*content);
    if (parsed.damage) {
        snapshot.damage = std::move(parsed.damage);
        return snapshot;
    }
    snapshot.records = records_from(*parsed.array);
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
    // since. A file that does not parse or cannot be read is left alone:
    // replacing it would drop what it holds.
    const PulseFileSnapshot current = load_pulse_file(path);
    if (current.damage) {
        PulseFileSnapshot kept;
        kept.records = remaining;
        kept.modified = current.modified;
        kept.damage = current.damage;
        return kept;
    }

    PulseFileSnapshot written;
    if (!current.modified && current.records.empty()) {
        // Missing (or gone): the listener's own view is all there is.
        written.records = remaining;
    } else {
        written.records = current.records;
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
