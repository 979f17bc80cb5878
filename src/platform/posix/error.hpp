// The POSIX backend's one conversion from errno values to vqs::Error.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vqs::platform::posix {

namespace detail {

// strerror_r is the XSI variant (int) or the GNU variant (char*) depending on
// feature macros; these overloads accept either without an #if.
inline const char* strerror_text(int rc, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}
inline const char* strerror_text(const char* text, const char*) {
    return text;
}

inline ErrorKind kind_of_errno(int error_number) {
    switch (error_number) {
        case ENOENT:
            return ErrorKind::not_found;
        case EACCES:
        case EPERM:
            return ErrorKind::permission_denied;
        case EEXIST:
            return ErrorKind::already_exists;
        case ETIMEDOUT:
            return ErrorKind::timed_out;
        case ECONNREFUSED:
            return ErrorKind::connection_refused;
        case EINVAL:
            return ErrorKind::invalid_input;
        default:
            return ErrorKind::other;
    }
}

}  // namespace detail

// An Error whose message is "<context>: <system text> (os error N)", or just
// "<system text> (os error N)" when `context` is empty (the form callers embed
// after their own prefix, e.g. "Failed to bind TCP listener: {}").
inline Error from_errno(std::string_view context, int error_number) {
    char buffer[256] = {};
    const char* text =
        detail::strerror_text(::strerror_r(error_number, buffer, sizeof buffer), buffer);
    std::string message;
    if (!context.empty()) {
        message.append(context);
        message += ": ";
    }
    message += text;
    message += " (os error ";
    message += std::to_string(error_number);
    message += ')';
    return Error(detail::kind_of_errno(error_number), std::move(message));
}

}  // namespace vqs::platform::posix
