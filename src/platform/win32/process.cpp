// Process identity, liveness, the process table and captured runs on Win32.
#include "platform/process.hpp"

#include <windows.h>

#include <tlhelp32.h>

#include <filesystem>
#include <map>
#include <string_view>

#include "platform/command_line.hpp"
#include "platform/env.hpp"
#include "platform/win32/win32_support.hpp"
#include "support/text.hpp"

namespace vqs::platform {

using win32::from_win32;
using win32::UniqueHandle;

namespace {

// The file `program` names: as it stands when it names a folder, else the
// first directory of PATH that holds it (".exe" appended when it has no
// extension). Only PATH's absolute directories count: CreateProcessW's own
// search tries the executable's folder and the current directory first, and
// a "git.exe" inside an untrusted checkout would run.
std::optional<std::filesystem::path> find_program(const std::string& program) {
    std::filesystem::path name = path_from_utf8(program);
    if (name.has_parent_path()) return name;
    if (!name.has_extension()) name += ".exe";
    const auto search = get_env("PATH");
    if (!search) return std::nullopt;
    std::string_view rest = *search;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
            entry = entry.substr(1, entry.size() - 2);
        }
        const std::filesystem::path dir = path_from_utf8(entry);
        if (entry.empty() || !dir.is_absolute()) continue;
        std::error_code ec;
        const auto candidate = dir / name;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

bool is_superuser() {
    return false;
}

Status become_user(std::uint32_t, std::uint32_t) {
    return Error(ErrorKind::invalid_input, "switching users is not supported on Windows");
}

std::uint32_t current_pid() {
    return ::GetCurrentProcessId();
}

const char* executable_suffix() {
    return ".exe";
}

std::optional<std::uint64_t> raise_open_file_limit() {
    // Sockets are kernel handles here, not C runtime descriptors: no
    // per-process limit applies to them.
    return std::nullopt;
}

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    // The process object outlives the process while anyone holds a handle to
    // it (and, under Wine, for a moment after the last one closes); such a
    // process has an exit code already and no longer counts as alive.
    DWORD exit_code = 0;
    return !::GetExitCodeProcess(process.get(), &exit_code) || exit_code == STILL_ACTIVE;
}

bool process_running(std::uint32_t pid) {
    return process_alive(pid);
}

std::optional<std::vector<ProcessEntry>> process_snapshot_from(const std::filesystem::path&) {
    return std::nullopt;
}

std::optional<std::vector<ProcessEntry>> process_snapshot() {
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    if (!::Process32FirstW(snapshot.get(), &entry)) return std::nullopt;
    std::vector<ProcessEntry> processes;
    // A process that exits and whose id is reused while the snapshot is taken
    // can appear twice; the later entry is the current one.
    std::map<std::uint32_t, std::size_t> index_of;
    do {
        ProcessEntry item;
        item.pid = entry.th32ProcessID;
        item.parent_pid = entry.th32ParentProcessID;
        const std::wstring_view name(entry.szExeFile,
                                     ::wcsnlen(entry.szExeFile, std::size(entry.szExeFile)));
        item.exe_name = win32::narrow(name);
        const auto [it, inserted] = index_of.try_emplace(item.pid, processes.size());
        if (inserted) {
            processes.push_back(std::move(item));
        } else {
            processes[it->second] = std::move(item);
        }
        entry.dwSize = sizeof(entry);
    } while (::Process32NextW(snapshot.get(), &entry));
    return processes;
}

std::optional<CapturedRun> run_captured(const std::string& program,
                                        const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
    UniqueHandle output_read(read_end);
    UniqueHandle output_write(write_end);
    ::SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0);
    UniqueHandle null_in = win32::open_null_device(false);
    UniqueHandle null_err = win32::open_null_device(true);
    if (!null_in || !null_err) return std::nullopt;

    // Only the three standard handles reach the child: another inheritable
    // handle (say a second thread's pipe) would keep our pipe's end open.
    win32::InheritList inherit_list;
    if (!inherit_list.init({null_in.get(), output_write.get(), null_err.get()})) {
        return std::nullopt;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = output_write.get();
    startup.StartupInfo.hStdError = null_err.get();
    startup.lpAttributeList = inherit_list.get();

    // Started by its full path, so that CreateProcessW searches nothing.
    const auto executable = find_program(program);
    if (!executable) return std::nullopt;
    std::u16string command_line = build_command_line(*executable, args);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(executable->c_str(), reinterpret_cast<wchar_t*>(command_line.data()),
                          nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                          nullptr, nullptr, &startup.StartupInfo, &info)) {
        return std::nullopt;
    }
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    // Our copy of the write end must go, or the read below never sees the end.
    output_write.reset();
    null_in.reset();
    null_err.reset();

    CapturedRun run;
    char chunk[4096];
    while (true) {
        DWORD got = 0;
        if (!::ReadFile(output_read.get(), chunk, sizeof(chunk), &got, nullptr) || got == 0) break;
        run.output.append(chunk, got);
    }
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(process.get(), &exit_code)) exit_code = 0;
    run.exit_code = static_cast<int>(exit_code);
    return run;
}

Result<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return from_win32("GetModuleFileNameW", ::GetLastError());
        // A full buffer means the name was cut short.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

Result<FileIdentity> executable_identity() {
    auto path = executable_path();
    if (!path) return path.error();
    return file_identity(path.value());
}

}  // namespace vqs::platform
