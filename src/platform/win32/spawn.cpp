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
#include "platform/win32/win32_support.hpp"

namespace vqs::platform {

Result<int> spawn_and_wait(const std::filesystem::path& executable,
                           const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
    HANDLE std_handles[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                             ::GetStdHandle(STD_ERROR_HANDLE)};
    bool inherit_any = false;
    for (HANDLE& handle : std_handles) {
        if (!win32::UniqueHandle::valid(handle)) handle = nullptr;
        inherit_any = inherit_any || handle != nullptr;
    }
    // Exactly these handles, each once: a host that merges standard output
    // and error passes one handle twice, which CreateProcessW may refuse. A
    // console handle cannot be made inheritable; it reaches the child
    // through the shared console anyway.
    win32::InheritList inherit;
    if (auto built = inherit.init({std_handles[0], std_handles[1], std_handles[2]}); !built) {
        return built.error();
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = std_handles[0];
    startup.StartupInfo.hStdOutput = std_handles[1];
    startup.StartupInfo.hStdError = std_handles[2];
    startup.lpAttributeList = inherit.get();

    std::u16string command_line = build_command_line(executable, args);
    std::u16string environment_block = build_environment_block(env);

    DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    if (!environment_block.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;

    PROCESS_INFORMATION info{};
    auto create = [&](DWORD creation_flags) {
        return ::CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(command_line.data()), nullptr,
                                nullptr, inherit_any ? TRUE : FALSE, creation_flags,
                                environment_block.empty() ? nullptr : environment_block.data(),
                                nullptr, &startup.StartupInfo, &info);
    };
    // Breaking away keeps the child alive when the parent's job (a terminal
    // or an IDE) is closed; a job that forbids it answers ERROR_ACCESS_DENIED.
    BOOL created = create(flags | CREATE_BREAKAWAY_FROM_JOB);
    if (!created && ::GetLastError() == ERROR_ACCESS_DENIED) created = create(flags);
    if (!created) return win32::failed_call("CreateProcessW", ::GetLastError());

    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(info.hProcess, &exit_code)) exit_code = 0;
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    if (exit_code == STILL_ACTIVE) return -1;
    return static_cast<int>(exit_code);
}

Status replace_program(const std::filesystem::path&, const std::vector<std::string>&) {
    return Error(ErrorKind::other, "Windows cannot run another program in this process");
}

}  // namespace vqs::platform
