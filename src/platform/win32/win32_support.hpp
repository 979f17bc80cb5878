// Helpers shared by the Win32 backend files only: UTF-8 / UTF-16 conversion,
// an owning HANDLE and attribute lists, with the backend's error conversion
// (error.hpp). Never included outside this folder.
#pragma once

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vqs/result.hpp>
#include "platform/win32/error.hpp"

namespace vqs::platform::win32 {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// UTF-16 to UTF-8, or none when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view utf16);

// Owns a kernel HANDLE (null and INVALID_HANDLE_VALUE both mean "none").
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    static bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(handle_); }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (valid(handle_)) ::CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// A PROC_THREAD_ATTRIBUTE_HANDLE_LIST attribute list naming exactly the
// handles a child may inherit. The handle array must outlive the list, so the
// list keeps its own copy.
class InheritList {
public:
    InheritList() = default;
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    ~InheritList();

    // Builds the list; the handles are made inheritable first. Null and
    // repeated handles are left out.
    Status init(std::initializer_list<HANDLE> handles);
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<std::uint64_t> buffer_;  // 8-byte aligned, as the list needs
    HANDLE handles_[4] = {};
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Opens the null device for reading or writing, as an inheritable handle.
UniqueHandle open_null_device(bool for_writing);

}  // namespace vqs::platform::win32
