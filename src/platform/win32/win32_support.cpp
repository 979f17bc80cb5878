// Error text and code-kind mapping, text conversion and attribute lists for
// the Win32 backend.
#include "platform/win32/win32_support.hpp"

#include <winsock2.h>

#include <algorithm>
#include <climits>
#include <iterator>

namespace vqs::platform::win32 {
namespace {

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
    if (text.empty()) return "Unknown error";
    return narrow(text);
}

}  // namespace

Error from_win32(std::string_view context, DWORD code) {
    std::string message;
    if (!context.empty()) {
        message.append(context);
        message += ": ";
    }
    message += system_text(code);
    message += " (os error " + std::to_string(code) + ")";
    return Error(kind_of(code), std::move(message));
}

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // Without MB_ERR_INVALID_CHARS, malformed input becomes U+FFFD.
    const int size = static_cast<int>(std::min<std::size_t>(utf8.size(), INT_MAX));
    const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(needed, 0)), L'\0');
    if (needed > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), needed);
    return out;
}

namespace {

std::optional<std::string> convert(std::wstring_view utf16, DWORD flags) {
    if (utf16.empty()) return std::string();
    const int size = static_cast<int>(std::min<std::size_t>(utf16.size(), INT_MAX));
    const int needed =
        ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, out.data(), needed, nullptr, nullptr);
    return out;
}

}  // namespace

std::string narrow(std::wstring_view utf16) {
    return convert(utf16, 0).value_or(std::string());
}

std::optional<std::string> narrow_strict(std::wstring_view utf16) {
    return convert(utf16, WC_ERR_INVALID_CHARS);
}

InheritList::~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
}

Status InheritList::init(std::initializer_list<HANDLE> handles) {
    std::size_t count = 0;
    for (HANDLE handle : handles) {
        if (!UniqueHandle::valid(handle) || count == std::size(handles_)) continue;
        ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        handles_[count++] = handle;
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return from_win32("InitializeProcThreadAttributeList", ::GetLastError());
    buffer_.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        return from_win32("InitializeProcThreadAttributeList", ::GetLastError());
    }
    list_ = list;
    if (count != 0 &&
        !::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                     count * sizeof(HANDLE), nullptr, nullptr)) {
        return from_win32("UpdateProcThreadAttribute", ::GetLastError());
    }
    return {};
}

UniqueHandle open_null_device(bool for_writing) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return UniqueHandle(::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace vqs::platform::win32
