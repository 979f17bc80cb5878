// Environment variables through the wide Win32 calls. set_env and unset_env
// also update the C runtime's copy, so getenv() and children started through
// the C runtime see the same values.
#include "platform/env.hpp"

#include <iterator>

#include <windows.h>

#include <stdlib.h>

#include "platform/win32/win32_support.hpp"
#include "support/text.hpp"

namespace vqs::platform {
namespace {

using win32::from_win32;
using win32::widen;

bool usable_name(std::string_view name) {
    return !name.empty() && name.find('\0') == std::string_view::npos &&
           name.find('=', 1) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
    if (!usable_name(name)) return std::nullopt;
    const std::wstring wide_name = widen(name);
    std::wstring value(64, L'\0');
    while (true) {
        // A variable set to the empty text and a missing one both return 0;
        // only the last error tells them apart.
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                       static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return win32::narrow_strict(value);
        }
        value.resize(length);  // too small: `length` includes the terminating NUL
    }
}

Status set_env(std::string_view name, std::string_view value) {
    if (!usable_name(name) || value.find('\0') != std::string_view::npos) {
        return Error(ErrorKind::invalid_input,
                     "invalid environment variable name or value: " + std::string(name));
    }
    const std::wstring wide_name = widen(name);
    const std::wstring wide_value = widen(value);
    // The C runtime treats an empty value as removal and passes that on to the
    // process environment, so it goes first and the Win32 call has the last word.
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
    const BOOL set = ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
    const DWORD error = ::GetLastError();
    if (!set) return from_win32("set environment variable " + std::string(name), error);
    return {};
}

Status unset_env(std::string_view name) {
    if (!usable_name(name)) {
        return Error(ErrorKind::invalid_input,
                     "invalid environment variable name: " + std::string(name));
    }
    const std::wstring wide_name = widen(name);
    ::_wputenv_s(wide_name.c_str(), L"");
    const BOOL removed = ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    const DWORD error = ::GetLastError();
    if (!removed && error != ERROR_ENVVAR_NOT_FOUND) {
        return from_win32("unset environment variable " + std::string(name), error);
    }
    return {};
}

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* entry = block; *entry != L'\0';) {
        const std::wstring_view text(entry);
        // Split after the first character: "=C:=C:\\dir" names the drive "=C:".
        const auto split = text.find(L'=', 1);
        if (split != std::wstring_view::npos) {
            entries.emplace_back(win32::narrow(text.substr(0, split)),
                                 win32::narrow(text.substr(split + 1)));
        }
        entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}

Result<std::filesystem::path> default_data_home() {
    if (auto local = get_env("LOCALAPPDATA"); local && !local->empty()) {
        return path_from_utf8(*local);
    }
    // An empty USERPROFILE is accepted and yields a relative directory.
    const auto profile = get_env("USERPROFILE");
    if (!profile) {
        return Error(ErrorKind::not_found, "LOCALAPPDATA or USERPROFILE must be set on Windows");
    }
    return path_from_utf8(*profile) / "AppData" / "Local";
}

std::filesystem::path system_temp_directory() {
    // GetTempPathW names the directory without checking that it exists.
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
    if (length == 0 || length >= std::size(buffer))
        return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace vqs::platform
