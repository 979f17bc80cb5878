// Win32 and Winsock error codes to vqs::Error: the kind from the code, the
// text from FormatMessageW.
#include "platform/win32/error.hpp"

#include <winsock2.h>

#include <string>

#include "platform/error.hpp"
#include "platform/win32/win32_support.hpp"

namespace vqs::platform::win32 {
namespace {

// Win32 and Winsock codes share one switch because their numbers do not overlap: Winsock's start
// at 10000. A code not listed becomes `other`; ERROR_BROKEN_PIPE is one, so the console's
// write_all sets the broken_pipe kind itself and takes only the message from here.
ErrorKind kind_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_ENVVAR_NOT_FOUND:
        case ERROR_MOD_NOT_FOUND:
            return ErrorKind::not_found;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_PRIVILEGE_NOT_HELD:
        case WSAEACCES:
            return ErrorKind::permission_denied;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return ErrorKind::already_exists;
        case WAIT_TIMEOUT:
        case ERROR_TIMEOUT:
        case ERROR_SEM_TIMEOUT:
        case WSAETIMEDOUT:
            return ErrorKind::timed_out;
        case WSAECONNREFUSED:
            return ErrorKind::connection_refused;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case WSAEINVAL:
        case WSAEAFNOSUPPORT:
            return ErrorKind::invalid_input;
        case ERROR_NO_UNICODE_TRANSLATION:
            return ErrorKind::invalid_data;
        case ERROR_HANDLE_EOF:
            return ErrorKind::unexpected_eof;
        default:
            return ErrorKind::other;
    }
}

std::string system_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast of `&buffer`; LocalFree must release it. IGNORE_INSERTS leaves
    // placeholders such as %1 as they are, since no arguments are passed for them.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (length != 0 && buffer != nullptr) text.assign(buffer, length);
    if (buffer != nullptr) ::LocalFree(buffer);
    // System texts end in ".\r\n"; the line break does not belong in one-line messages.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    // Reached when the system has no text for the code, or one of blanks and line breaks only.
    if (text.empty()) return "Unknown error";
    return narrow(text);
}

}  // namespace

Error from_win32(std::string_view context, DWORD code) {
    return os_error(kind_of(code), context, system_text(code), code);
}

Error failed_call(std::string_view call, DWORD code) {
    // The qualifier is needed: a plain failed_call would find this two-argument function, which
    // hides the outer one.
    return platform::failed_call(kind_of(code), call, code);
}

}  // namespace vqs::platform::win32

namespace vqs::platform {

// The system category carries Win32 codes; the generic one errno values from
// the C runtime, whose text std::error_code knows.
Error from_error_code(std::string_view context, const std::error_code& code) {
    if (code.category() == std::system_category()) {
        // The category holds the code as an int; the cast gives back the unsigned DWORD.
        return win32::from_win32(context, static_cast<DWORD>(code.value()));
    }
    // Every category other than the system one lands here, its value read as an errno.
    return os_error(kind_of_errno(code.value()), context, code.message(), code.value());
}

}  // namespace vqs::platform
