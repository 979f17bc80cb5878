// Environment variables on POSIX: getenv/setenv/unsetenv and `environ`.
#include "platform/env.hpp"

#include <cstdlib>

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/posix/error.hpp"
#include "support/text.hpp"

extern char** environ;

namespace vqs::platform {
namespace {

// setenv may reallocate the environment array while getenv walks it; every
// access made through this file is serialised. Code that calls getenv
// directly (the C library's time-zone code, for one) is outside this lock.
std::mutex& environment_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A name the C library can look up: not empty, no '=' and no NUL.
bool is_usable_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// On POSIX a path's native form is its byte string, so path_to_utf8 is the
// lossy UTF-8 conversion (invalid sequences become U+FFFD).
std::string lossy_utf8(std::string_view bytes) {
    return path_to_utf8(std::filesystem::path(std::string(bytes)));
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
    if (!is_usable_name(name)) return std::nullopt;
    const std::string key(name);
    std::string value;
    {
        std::lock_guard<std::mutex> lock(environment_mutex());
        const char* raw = ::getenv(key.c_str());
        if (raw == nullptr) return std::nullopt;
        value = raw;
    }
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

Status set_env(std::string_view name, std::string_view value) {
    if (!is_usable_name(name) || value.find('\0') != std::string_view::npos) {
        return Error(ErrorKind::invalid_input,
                     "invalid environment variable name or value: " + std::string(name));
    }
    const std::string key(name);
    const std::string text(value);
    std::lock_guard<std::mutex> lock(environment_mutex());
    const int result = ::setenv(key.c_str(), text.c_str(), 1);
    const int error = errno;
    if (result != 0) return posix::from_errno("set environment variable " + key, error);
    return {};
}

Status unset_env(std::string_view name) {
    if (!is_usable_name(name)) {
        return Error(ErrorKind::invalid_input,
                     "invalid environment variable name: " + std::string(name));
    }
    const std::string key(name);
    std::lock_guard<std::mutex> lock(environment_mutex());
    const int result = ::unsetenv(key.c_str());
    const int error = errno;
    if (result != 0) return posix::from_errno("unset environment variable " + key, error);
    return {};
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::string> entries;
    {
        std::lock_guard<std::mutex> lock(environment_mutex());
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            entries.emplace_back(*entry);
        }
    }
    std::vector<std::pair<std::string, std::string>> result;
    result.reserve(entries.size());
    for (const std::string& entry : entries) {
        // Split at the first '=' after the first character, so a name that
        // itself starts with '=' survives.
        const auto equals = entry.size() > 1 ? entry.find('=', 1) : std::string::npos;
        if (equals == std::string::npos) continue;
        result.emplace_back(lossy_utf8(std::string_view(entry).substr(0, equals)),
                            lossy_utf8(std::string_view(entry).substr(equals + 1)));
    }
    return result;
}

Result<std::filesystem::path> default_data_home() {
    if (auto data = get_env("XDG_DATA_HOME"); data && !data->empty()) return path_from_utf8(*data);
    // An empty HOME yields a relative directory, as an empty USERPROFILE does on Windows.
    const auto home = get_env("HOME");
    if (!home) return Error(ErrorKind::not_found, "XDG_DATA_HOME or HOME must be set");
    return path_from_utf8(*home) / ".local" / "share";
}

std::filesystem::path system_temp_directory() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "/tmp";
}

}  // namespace vqs::platform
