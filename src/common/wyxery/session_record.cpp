// info.json: strict reader, the history merge's lenient reader beside it,
// compact writer, session id and parent process.
#include "common/wyxery/session_record.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/now.hpp"
#include "common/wyxery/home.hpp"
#include "common/wyxery/local_time.hpp"
#include "platform/fs.hpp"
#include "support/fatal_error.hpp"
#include "support/text.hpp"

namespace vqs {
namespace {

constexpr std::array<std::string_view, 7> k_state_names = {
    "listener", "capsule", "live", "psyche", "spine", "touch", "working"};

std::optional<SessionState> state_from_name(std::string_view name) {
    for (std::size_t i = 0; i < k_state_names.size(); ++i) {
        if (k_state_names[i] == name) return static_cast<SessionState>(i);
    }
    return std::nullopt;
}

constexpr std::uint64_t k_max_u32 = std::numeric_limits<std::uint32_t>::max();

// Event-driven reader for the record. A generic DOM would silently keep the
// last of two duplicate members and would forget whether a number was
// written with a fraction or exponent, both of which make a record
// unreadable here. Every callback returns false to abandon the parse.
class InfoJsonReader {
public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() {
        if (depth_ != 1) return nested_scalar(false);
        if (key_ == "parent_pid" || key_ == "parent_id" || key_ == "agent_id" || key_ == "cwd") {
            return true;  // null means absent
        }
        return !is_known(key_);
    }

    bool boolean(bool /*value*/) {
        if (depth_ != 1) return nested_scalar(false);
        return !is_known(key_);
    }

    bool number_integer(number_integer_t value) {
        if (value < 0) return negative_or_fractional();
        return number_unsigned(static_cast<number_unsigned_t>(value));
    }

    bool number_unsigned(number_unsigned_t value) {
        if (depth_ != 1) return nested_scalar(false);
        if (key_ == "pid" || key_ == "parent_pid") {
            if (value > k_max_u32) return false;
            const auto pid = static_cast<std::uint32_t>(value);
            if (key_ == "pid") {
                record_.pid = pid;
                has_pid_ = true;
            } else {
                record_.parent_pid = pid;
            }
            return true;
        }
        return !is_known(key_);
    }

    bool number_float(number_float_t /*value*/, const string_t& /*text*/) {
        return negative_or_fractional();
    }

    bool string(string_t& value) {
        if (depth_ != 1) return nested_scalar(true, &value);
        if (key_ == "wyx_id") {
            record_.wyx_id = std::move(value);
            has_wyx_id_ = true;
        } else if (key_ == "started") {
            record_.started = std::move(value);
            has_started_ = true;
        } else if (key_ == "mode") {
            record_.mode = std::move(value);
            has_mode_ = true;
        } else if (key_ == "pid") {
            record_.pid = std::move(value);
            has_pid_ = true;
        } else if (key_ == "session_id") {
            record_.session_id = std::move(value);
            has_session_id_ = true;
        } else if (key_ == "state") {
            const auto state = state_from_name(value);
            if (!state) return false;
            record_.state = *state;
            has_state_ = true;
        } else if (key_ == "parent_id") {
            record_.parent_id = std::move(value);
        } else if (key_ == "agent_id") {
            record_.agent_id = std::move(value);
        } else if (key_ == "cwd") {
            record_.cwd = std::move(value);
        } else if (is_known(key_)) {
            return false;  // parent_pid or project_history given a string
        }
        return true;
    }

    bool binary(binary_t& /*value*/) { return false; }

    bool start_object(std::size_t /*size*/) {
        if (depth_ == 1 && is_known(key_)) return false;
        if (in_history_ && depth_ == 2) return false;  // an object inside the history
        ++depth_;
        return true;
    }

    bool end_object() {
        --depth_;
        return true;
    }

    bool key(string_t& name) {
        if (depth_ != 1) return true;
        if (!seen_.insert(name).second) return false;
        key_ = std::move(name);
        return true;
    }

    bool start_array(std::size_t /*size*/) {
        if (depth_ == 0) return false;
        if (depth_ == 1) {
            if (key_ == "project_history") {
                in_history_ = true;
            } else if (is_known(key_)) {
                return false;
            }
        } else if (in_history_ && depth_ == 2) {
            return false;  // a nested array inside the history
        }
        ++depth_;
        return true;
    }

    bool end_array() {
        --depth_;
        if (depth_ == 1) in_history_ = false;
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& /*error*/) {
        return false;
    }

    std::optional<InfoJson> take() {
        if (!(has_wyx_id_ && has_started_ && has_mode_ && has_pid_ && has_session_id_ &&
              has_state_)) {
            return std::nullopt;
        }
        return std::move(record_);
    }

private:
    static bool is_known(std::string_view name) {
        static const std::unordered_set<std::string_view> k_members = {
            "wyx_id",     "started",   "mode",     "pid", "session_id",     "state",
            "parent_pid", "parent_id", "agent_id", "cwd", "project_history"};
        return k_members.contains(name);
    }

    // A scalar below the top level: a history element (strings only) or
    // part of an unknown member's value (anything goes). The top-level value
    // itself must be an object, so a bare scalar at depth 0 is refused.
    bool nested_scalar(bool is_string, string_t* value = nullptr) {
        if (depth_ == 0) return false;
        if (in_history_ && depth_ == 2) {
            if (!is_string) return false;
            record_.project_history.push_back(std::move(*value));
        }
        return true;
    }

    // Negative and fractional numbers fit no member of the record.
    bool negative_or_fractional() {
        if (depth_ != 1) return nested_scalar(false);
        return !is_known(key_);
    }

    InfoJson record_;
    std::set<std::string, std::less<>> seen_;
    std::string key_;
    int depth_ = 0;
    bool in_history_ = false;
    bool has_wyx_id_ = false;
    bool has_started_ = false;
    bool has_mode_ = false;
    bool has_pid_ = false;
    bool has_session_id_ = false;
    bool has_state_ = false;
};

// Host processes are recognised by the prefix "claude". Folding beyond ASCII
// cannot change that test: no non-ASCII character lower-cases to one of the
// letters c, l, a, u, d or e, so ASCII folding is exact for it.
bool is_host_executable(std::string_view exe_name) {
    return starts_with_ignoring_ascii_case(exe_name, "claude");
}

}  // namespace

std::string_view session_state_name(SessionState state) {
    return k_state_names[static_cast<std::size_t>(state)];
}

InfoJson build_info_json(std::string_view wyx_id, std::string_view mode, std::uint32_t pid,
                         std::string_view session_id, SessionState state,
                         std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
    InfoJson record;
    record.wyx_id = std::string(wyx_id);
    record.started = local_timestamp();
    record.mode = std::string(mode);
    record.pid = pid;
    record.session_id = std::string(session_id);
    record.state = state;
    record.parent_pid = parent_pid;
    record.cwd = std::move(cwd);
    return record;
}

std::string serialize_info_json(const InfoJson& record) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["wyx_id"] = record.wyx_id;
    object["started"] = record.started;
    object["mode"] = record.mode;
    if (const auto* number = std::get_if<std::uint32_t>(&record.pid)) {
        object["pid"] = *number;
    } else {
        object["pid"] = std::get<std::string>(record.pid);
    }
    object["session_id"] = record.session_id;
    object["state"] = std::string(session_state_name(record.state));
    if (record.parent_pid) object["parent_pid"] = *record.parent_pid;
    if (record.parent_id) object["parent_id"] = *record.parent_id;
    if (record.agent_id) object["agent_id"] = *record.agent_id;
    if (record.cwd) object["cwd"] = *record.cwd;
    if (!record.project_history.empty()) object["project_history"] = record.project_history;
    // Compact form; throws nlohmann::json::type_error on a text that is not
    // valid UTF-8.
    return object.dump();
}

std::optional<InfoJson> parse_info_json(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    // The JSON parser would skip a byte-order mark; the record must not have one.
    if (starts_with_utf8_bom(text)) return std::nullopt;
    InfoJsonReader reader;
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                                  nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) return std::nullopt;
    return reader.take();
}

std::optional<InfoJson> read_info_json(const std::filesystem::path& path) {
    const auto text = platform::read_file(path);
    if (!text.ok()) return std::nullopt;
    return parse_info_json(*text);
}

// The history merge reads the record leniently, on purpose: any JSON object
// will do, unknown members and all, and what it does not touch is written
// back as it was. The strict reader above would refuse such a record.
void record_project_history(std::string_view wyx_id, const std::vector<std::string>& identities) {
    if (identities.empty()) return;
    const std::filesystem::path info_path = info_json_path(wyx_id);
    const auto text = platform::read_file(info_path);
    if (!text.ok() || !is_valid_utf8(*text)) return;
    // Not JSON when it starts with a byte-order mark, whatever the parser allows.
    if (starts_with_utf8_bom(*text)) return;

    auto object = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return;

    nlohmann::ordered_json history = nlohmann::ordered_json::array();
    if (auto found = object.find("project_history"); found != object.end() && found->is_array()) {
        history = *found;
    }
    std::set<std::string, std::less<>> seen;
    for (const auto& element : history) {
        if (element.is_string()) seen.insert(element.get<std::string>());
    }
    bool appended = false;
    for (const auto& identity : identities) {
        if (!seen.insert(identity).second) continue;
        history.push_back(identity);
        appended = true;
    }
    if (!appended) return;

    // An ordered object replaces an existing member in place and appends a
    // new one last.
    object["project_history"] = std::move(history);
    std::string compact;
    try {
        compact = object.dump();
    } catch (const nlohmann::ordered_json::exception&) {
        return;  // an identity that is not valid UTF-8
    }
    (void)replace_home_file(info_path, compact);
}

Status write_info_json(const InfoJson& record, const std::filesystem::path& path) {
    std::string text;
    try {
        text = serialize_info_json(record);
    } catch (const nlohmann::json::exception& error) {
        return Error(ErrorKind::serialize, error.what());
    }
    const Status written = replace_home_file(path, text);
    if (!written.ok()) return Error(ErrorKind::other, written.error().message);
    return {};
}

std::optional<std::uint32_t> read_live_pid(const std::filesystem::path& perch) {
    const auto record = read_info_json(info_json_path_in(perch));
    if (!record) return std::nullopt;
    if (const auto* number = std::get_if<std::uint32_t>(&record->pid)) return *number;
    return std::nullopt;
}

void mark_session_busy(const std::filesystem::path& info_path) {
    auto record = read_info_json(info_path);
    if (!record) return;
    record->pid = std::string("BUSY");
    (void)write_info_json(*record, info_path);
}

std::string generate_session_id() {
    const EpochNanos nanos = epoch_nanos();
    if (nanos.before_epoch) throw FatalError("System clock before UNIX epoch");
    return to_decimal(nanos.value) + "-" + std::to_string(platform::current_pid());
}

std::optional<std::uint32_t> find_parent_pid() {
    const auto table = platform::process_snapshot();
    if (!table) return std::nullopt;
    return find_parent_pid_in(*table, platform::current_pid());
}

std::optional<std::uint32_t> find_parent_pid_in(const std::vector<platform::ProcessEntry>& table,
                                                std::uint32_t self) {
    // A pid listed twice keeps its later entry.
    std::unordered_map<std::uint32_t, const platform::ProcessEntry*> by_pid;
    for (const auto& entry : table) by_pid[entry.pid] = &entry;

    constexpr int k_max_levels = 10;
    std::unordered_set<std::uint32_t> visited;
    std::optional<std::uint32_t> first_parent;
    std::uint32_t current = self;
    for (int level = 0; level < k_max_levels; ++level) {
        if (!visited.insert(current).second) break;
        const auto found = by_pid.find(current);
        if (found == by_pid.end()) break;
        const std::uint32_t candidate = found->second->parent_pid;
        if (candidate == 0) break;
        if (level == 0) first_parent = candidate;
        const auto parent = by_pid.find(candidate);
        if (parent != by_pid.end() && is_host_executable(parent->second->exe_name)) {
            return candidate;
        }
        current = candidate;
    }
    return first_parent;
}

}  // namespace vqs
