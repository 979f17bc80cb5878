// ChildProcess on Win32: CreateProcessW with the standard streams sent to
// files and only those handles inherited.
#include "platform/child.hpp"

#include <windows.h>

#include "platform/command_line.hpp"
#include "platform/win32/win32_support.hpp"
#include "support/text.hpp"

namespace vqs::platform {

using win32::from_win32;
using win32::UniqueHandle;

struct ChildProcess::Impl {
    UniqueHandle process;
    std::uint32_t pid = 0;
    std::optional<int> exit_code;  // set once the child has been seen to end
};

namespace {

// An output file for the child: created or truncated, shared so that a test
// can read it while the child still writes.
Result<UniqueHandle> open_output(const std::optional<std::filesystem::path>& path) {
    if (!path) {
        UniqueHandle null_device = win32::open_null_device(true);
        if (!null_device) return from_win32("open NUL", ::GetLastError());
        return null_device;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle file(::CreateFileW(path->c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return from_win32("open " + path_to_utf8(*path), ::GetLastError());
    return file;
}

// One standard stream of the child: its file or the null device, none at
// all, or the used end of a pipe whose other end is closed here.
Result<UniqueHandle> open_stream(StreamSetup setup,
                                 const std::optional<std::filesystem::path>& path,
                                 bool for_writing) {
    if (setup == StreamSetup::closed) return UniqueHandle();
    if (setup == StreamSetup::broken_pipe) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) {
            return from_win32("CreatePipe", ::GetLastError());
        }
        UniqueHandle reader(read_end);
        UniqueHandle writer(write_end);
        return for_writing ? std::move(writer) : std::move(reader);
    }
    if (!for_writing) {
        UniqueHandle null_device = win32::open_null_device(false);
        if (!null_device) return from_win32("NUL", ::GetLastError());
        return null_device;
    }
    return open_output(path);
}

}  // namespace

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        terminate();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    terminate();
}

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& executable,
                                         const std::vector<std::string>& args,
                                         const ChildOptions& options) {
    auto input = open_stream(options.stdin_setup, std::nullopt, false);
    if (!input) return input.error();
    auto output = open_stream(options.stdout_setup, options.stdout_file, true);
    if (!output) return output.error();
    const bool merged = options.stdout_file && options.stderr_file &&
                        *options.stdout_file == *options.stderr_file &&
                        options.stdout_setup == StreamSetup::normal &&
                        options.stderr_setup == StreamSetup::normal;
    auto error_output = merged ? Result<UniqueHandle>(UniqueHandle())
                               : open_stream(options.stderr_setup, options.stderr_file, true);
    if (!error_output) return error_output.error();
    const HANDLE error_handle = merged ? output->get() : error_output->get();

    win32::InheritList inherit_list;
    if (auto status = inherit_list.init({input->get(), output->get(), error_handle}); !status) {
        return status.error();
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input->get();
    startup.StartupInfo.hStdOutput = output->get();
    startup.StartupInfo.hStdError = error_handle;
    startup.lpAttributeList = inherit_list.get();

    std::u16string command_line = build_command_line(executable, args);
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    std::u16string environment_block;
    if (options.environment) {
        environment_block = build_environment_block(*options.environment);
        // An empty list still means "no variables", not "inherit": an empty
        // block is two NULs.
        if (environment_block.empty()) environment_block = std::u16string(2, u'\0');
    }
    const std::wstring directory =
        options.working_directory ? options.working_directory->wstring() : std::wstring();

    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(
            nullptr, reinterpret_cast<wchar_t*>(command_line.data()), nullptr, nullptr, TRUE, flags,
            options.environment ? environment_block.data() : nullptr,
            options.working_directory ? directory.c_str() : nullptr, &startup.StartupInfo, &info)) {
        return from_win32("start " + path_to_utf8(executable), ::GetLastError());
    }
    ::CloseHandle(info.hThread);
    auto impl = std::make_unique<Impl>();
    impl->process.reset(info.hProcess);
    impl->pid = info.dwProcessId;
    return ChildProcess(std::move(impl));
}

std::uint32_t ChildProcess::pid() const {
    return impl_ ? impl_->pid : 0;
}

Status ChildProcess::interrupt() {
    // GenerateConsoleCtrlEvent reaches only processes attached to the
    // caller's console in the same process group; there is no general way to
    // deliver Ctrl-C to another process.
    return Error(ErrorKind::other, "interrupting a child process is not supported on Windows");
}

Status ChildProcess::close_console() {
    if (!impl_ || impl_->exit_code ||
        ::WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) {
        return Error(ErrorKind::not_found, "the child process has ended");
    }
    // kernelbase.dll lies at the same address in every process of a boot.
    const HMODULE kernelbase = ::GetModuleHandleW(L"kernelbase.dll");
    const FARPROC routine =
        kernelbase != nullptr ? ::GetProcAddress(kernelbase, "CtrlRoutine") : nullptr;
    if (routine == nullptr) return win32::from_win32("find CtrlRoutine", ::GetLastError());
    const auto start =
        reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(routine));
    UniqueHandle thread(::CreateRemoteThread(
        impl_->process.get(), nullptr, 0, start,
        reinterpret_cast<void*>(static_cast<DWORD_PTR>(CTRL_CLOSE_EVENT)), 0, nullptr));
    if (!thread) return win32::from_win32("CreateRemoteThread", ::GetLastError());
    constexpr DWORD k_close_allowance_ms = 5000;
    ::WaitForSingleObject(thread.get(), k_close_allowance_ms);
    // The event's thread also ends when the process exits by itself, a
    // moment before the process counts as ended: that exit gets a short
    // while to finish before a handler that returned is taken as the end.
    constexpr DWORD k_exit_settle_ms = 1000;
    if (::WaitForSingleObject(impl_->process.get(), k_exit_settle_ms) != WAIT_OBJECT_0) {
        ::TerminateProcess(impl_->process.get(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    }
    return {};
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (!impl_) return std::nullopt;
    if (impl_->exit_code) return impl_->exit_code;
    const auto count = timeout.count();
    const DWORD wait_ms =
        count <= 0 ? 0 : (count >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(count));
    if (::WaitForSingleObject(impl_->process.get(), wait_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(impl_->process.get(), &code)) code = 0;
    impl_->exit_code = static_cast<int>(code);
    // Reaped: an open handle keeps the process object, and with it the pid,
    // in existence, and OpenProcess would still report it alive.
    impl_->process.reset();
    return impl_->exit_code;
}

void ChildProcess::terminate() {
    if (!impl_ || impl_->exit_code) return;
    if (::WaitForSingleObject(impl_->process.get(), 0) != WAIT_OBJECT_0) {
        ::TerminateProcess(impl_->process.get(), 1);
    }
    (void)wait_for(std::chrono::milliseconds(INFINITE - 1));
}

}  // namespace vqs::platform
