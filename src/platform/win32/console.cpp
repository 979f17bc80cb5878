// Console control events and standard streams on Win32.
#include "platform/console.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/win32/win32_support.hpp"

namespace vqs::platform {
namespace {

std::atomic<std::atomic<bool>*> g_stop_flag{nullptr};
std::atomic<bool> g_registered{false};

// How long a close, logoff or shutdown event is held: Windows ends the
// process about 5 s after a close (logoff and shutdown allow at least as
// long), so the loop has nearly all of that for its orderly stop.
constexpr DWORD k_close_grace_ms = 4500;

// Runs on a thread the system creates for the event. Returning TRUE keeps
// the process alive for Ctrl-C and Ctrl-Break. For close, logoff and
// shutdown the system ends the process as soon as the handler returns, so
// the handler does not return while the loop stops in order (drains what
// senders handed over, unregisters, prints its TERMINATED line) and the
// process exits, which ends this thread as well; only when that takes
// longer than Windows allows does it give up.
BOOL WINAPI on_console_event(DWORD event) {
    auto* flag = g_stop_flag.load();
    if (flag != nullptr) flag->store(true);
    if (flag != nullptr &&
        (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)) {
        ::Sleep(k_close_grace_ms);
    }
    return TRUE;
}

// The stream's handle, or none when the process has no such stream.
HANDLE standard_handle(DWORD which) {
    HANDLE handle = ::GetStdHandle(which);
    return win32::UniqueHandle::valid(handle) ? handle : nullptr;
}

Status write_all(FILE* stream, DWORD which, std::string_view text) {
    // WriteFile on the handle leaves nothing buffered in this process; what
    // the C runtime still buffers goes first, to keep the order.
    std::fflush(stream);
    HANDLE handle = standard_handle(which);
    if (handle == nullptr) return {};
    while (!text.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
        DWORD wrote = 0;
        if (!::WriteFile(handle, text.data(), want, &wrote, nullptr)) {
            const DWORD code = ::GetLastError();
            // A handle value inherited from a parent that had no such stream.
            if (code == ERROR_INVALID_HANDLE) return {};
            if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) {
                return Error(
                    ErrorKind::broken_pipe,
                    win32::from_win32(which == STD_OUTPUT_HANDLE ? "write to standard output"
                                                                 : "write to standard error",
                                      code)
                        .message);
            }
            return win32::from_win32(
                which == STD_OUTPUT_HANDLE ? "write to standard output" : "write to standard error",
                code);
        }
        text.remove_prefix(wrote);
    }
    return {};
}

// What the console looked like before configure_standard_streams changed
// it, put back at exit.
struct ConsoleBefore {
    HANDLE handles[2] = {};
    DWORD modes[2] = {};
    int changed = 0;
    UINT code_page = 0;  // 0: not changed
};
ConsoleBefore g_before;
std::atomic<bool> g_sequences_work{true};

void restore_console() {
    for (int i = g_before.changed - 1; i >= 0; --i) {
        ::SetConsoleMode(g_before.handles[i], g_before.modes[i]);
    }
    if (g_before.code_page != 0) ::SetConsoleOutputCP(g_before.code_page);
}

// UTF-8 output and terminal sequences on whichever standard stream is a
// console (GetConsoleMode answers only for one).
void prepare_console() {
    bool console = false;
    bool sequences = true;
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE handle = standard_handle(which);
        DWORD mode = 0;
        if (handle == nullptr || !::GetConsoleMode(handle, &mode)) continue;
        console = true;
        if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) continue;
        if (::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            g_before.handles[g_before.changed] = handle;
            g_before.modes[g_before.changed] = mode;
            ++g_before.changed;
        } else {
            sequences = false;
        }
    }
    if (console) {
        const UINT code_page = ::GetConsoleOutputCP();
        if (code_page != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) g_before.code_page = code_page;
    }
    g_sequences_work.store(sequences);
    if (g_before.changed != 0 || g_before.code_page != 0) std::atexit(restore_console);
}

}  // namespace

Status register_console_stop(std::atomic<bool>& flag) {
    if (g_registered.exchange(true)) {
        return Error(ErrorKind::already_exists, "console stop handler already registered");
    }
    g_stop_flag.store(&flag);
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
        const DWORD code = ::GetLastError();
        g_stop_flag.store(nullptr);
        g_registered.store(false);
        return win32::from_win32("SetConsoleCtrlHandler", code);
    }
    return {};
}

void configure_standard_streams() {
    // Binary mode: "\n" stays "\n"; EVENT lines must not grow a "\r".
    for (FILE* stream : {stdout, stderr}) {
        const int fd = ::_fileno(stream);
        if (fd >= 0) ::_setmode(fd, _O_BINARY);
    }
    // The Microsoft C runtime treats _IOLBF as full buffering; write_stdout
    // flushes after every text, so lines still leave at once.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    static std::once_flag prepared;
    std::call_once(prepared, prepare_console);
}

bool terminal_sequences_work() {
    return g_sequences_work.load();
}

bool standard_output_usable() {
    HANDLE handle = standard_handle(STD_OUTPUT_HANDLE);
    if (handle == nullptr) return false;
    // A handle value inherited from a parent that had no such stream, or one
    // closed since: the system knows no file behind it.
    ::SetLastError(NO_ERROR);
    return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

Status write_stdout(std::string_view text) {
    return write_all(stdout, STD_OUTPUT_HANDLE, text);
}

Status write_stderr(std::string_view text) {
    return write_all(stderr, STD_ERROR_HANDLE, text);
}

bool is_terminal(StandardStream stream) {
    const DWORD which = stream == StandardStream::input    ? STD_INPUT_HANDLE
                        : stream == StandardStream::output ? STD_OUTPUT_HANDLE
                                                           : STD_ERROR_HANDLE;
    HANDLE handle = standard_handle(which);
    if (handle == nullptr || ::GetFileType(handle) != FILE_TYPE_CHAR) return false;
    // The null device is a character device too; only a console has a mode.
    DWORD mode = 0;
    return ::GetConsoleMode(handle, &mode) != 0;
}

Result<std::string> read_stdin(std::size_t limit) {
    std::string text;
    HANDLE handle = standard_handle(STD_INPUT_HANDLE);
    if (handle == nullptr) return text;
    char buffer[65536];
    while (text.size() <= limit) {
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, limit + 1 - text.size()));
        DWORD got = 0;
        if (!::ReadFile(handle, buffer, want, &got, nullptr)) {
            const DWORD code = ::GetLastError();
            // The writing end of a pipe closed: the end of the input.
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
            if (code == ERROR_INVALID_HANDLE) break;
            return win32::from_win32("read standard input", code);
        }
        if (got == 0) break;
        text.append(buffer, got);
    }
    return text;
}

}  // namespace vqs::platform
