// Text conversion, handles and attribute lists for the Win32 backend.
#include "platform/win32/win32_support.hpp"

#include <algorithm>
#include <climits>
#include <iterator>

namespace vqs::platform::win32 {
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
    // The API takes an int length, so longer input is cut at INT_MAX units.
    const int size = static_cast<int>(std::min<std::size_t>(utf16.size(), INT_MAX));
    const int needed =
        ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    // With WC_ERR_INVALID_CHARS an unpaired surrogate ends here; with flags 0 it is replaced and
    // the conversion goes on.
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
        // Null and invalid handles are skipped, so callers may pass a missing standard stream as
        // it is.
        if (!UniqueHandle::valid(handle) || count == std::size(handles_)) continue;
        // Each handle once: a host that merges standard output and error
        // passes one handle twice, and a repeated entry can make
        // CreateProcessW fail.
        if (std::find(handles_, handles_ + count, handle) != handles_ + count) continue;
        ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        handles_[count++] = handle;
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return from_win32("InitializeProcThreadAttributeList", ::GetLastError());
    // Rounded up to whole 64-bit units for alignment: 50 bytes take (50 + 7) / 8 = 7.
    buffer_.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        return from_win32("InitializeProcThreadAttributeList", ::GetLastError());
    }
    // Set only once initialised, since the destructor deletes whatever list_ points to.
    list_ = list;
    // The attribute refers to handles_ rather than copying it, hence a member array. With no
    // handles the list stays valid but carries no attribute.
    if (count != 0 &&
        !::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                     count * sizeof(HANDLE), nullptr, nullptr)) {
        return from_win32("UpdateProcThreadAttribute", ::GetLastError());
    }
    return {};
}

UniqueHandle open_null_device(bool for_writing) {
    // Opened inheritable, so the handle can serve as a child's standard stream.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return UniqueHandle(::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace vqs::platform::win32
