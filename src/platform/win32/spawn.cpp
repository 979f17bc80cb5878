// spawn_and_wait on Win32: the handoff child inherits exactly the three
// standard handles (an explicit PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so a
// listening socket or any other inheritable handle of the parent never keeps
// living in the child.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/process.hpp"
#include "platform/win32/error.hpp"

namespace vqs::platform {
namespace {

bool valid_handle(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace

Result<int> spawn_and_wait(const std::filesystem::path& executable,
                           const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
    HANDLE std_handles[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                             ::GetStdHandle(STD_ERROR_HANDLE)};
    std::vector<HANDLE> handle_list;
    for (HANDLE& handle : std_handles) {
        if (valid_handle(handle)) {
            // A console handle cannot be made inheritable; it reaches the
            // child through the shared console anyway, so failure is ignored.
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            handle_list.push_back(handle);
        } else {
            handle = nullptr;
        }
    }

    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    if (list_size == 0) {
        return Error(ErrorKind::other, "InitializeProcThreadAttributeList size probe failed");
    }
    // Zero-filled and 8-byte aligned, as the attribute list expects.
    std::vector<std::uint64_t> list_buffer((list_size + sizeof(std::uint64_t) - 1) /
                                           sizeof(std::uint64_t));
    auto* attribute_list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    if (!::InitializeProcThreadAttributeList(attribute_list, 1, 0, &list_size)) {
        return Error(ErrorKind::other, "InitializeProcThreadAttributeList init failed");
    }
    const bool use_list = !handle_list.empty();
    if (use_list && !::UpdateProcThreadAttribute(
                        attribute_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle_list.data(),
                        handle_list.size() * sizeof(HANDLE), nullptr, nullptr)) {
        ::DeleteProcThreadAttributeList(attribute_list);
        return Error(ErrorKind::other, "UpdateProcThreadAttribute failed");
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = use_list ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = std_handles[0];
    startup.StartupInfo.hStdOutput = std_handles[1];
    startup.StartupInfo.hStdError = std_handles[2];
    startup.lpAttributeList = use_list ? attribute_list : nullptr;

    std::u16string command_line = build_command_line(executable, args);
    std::u16string environment_block = build_environment_block(env);

    DWORD flags = 0;
    if (!environment_block.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
    if (use_list) flags |= EXTENDED_STARTUPINFO_PRESENT;

    PROCESS_INFORMATION info{};
    auto create = [&](DWORD creation_flags) {
        return ::CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(command_line.data()), nullptr,
                                nullptr, TRUE, creation_flags,
                                environment_block.empty() ? nullptr : environment_block.data(),
                                nullptr, &startup.StartupInfo, &info);
    };
    // Breaking away keeps the child alive when the parent's job (a terminal
    // or an IDE) is closed; a job that forbids it answers ERROR_ACCESS_DENIED.
    BOOL created = create(flags | CREATE_BREAKAWAY_FROM_JOB);
    if (!created && ::GetLastError() == ERROR_ACCESS_DENIED) created = create(flags);
    if (!created) {
        const DWORD code = ::GetLastError();
        ::DeleteProcThreadAttributeList(attribute_list);
        return win32::failed_call("CreateProcessW", code);
    }
    ::DeleteProcThreadAttributeList(attribute_list);

    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(info.hProcess, &exit_code)) exit_code = 0;
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    if (exit_code == STILL_ACTIVE) return -1;
    return static_cast<int>(exit_code);
}

}  // namespace vqs::platform
