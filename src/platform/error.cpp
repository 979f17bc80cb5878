// The form of the platform layer's errors, shared by both backends.
#include "platform/error.hpp"

#include <cerrno>
#include <string>

namespace vqs::platform {

// Turns system failures into Error values with one wording for both backends, and sorts errno
// values into error kinds. These functions keep no state and do not read errno themselves, so the
// caller must save the code before another call overwrites it. Context "bind", text "Permission
// denied" and code 13 give "bind: Permission denied (os error 13)".
Error os_error(ErrorKind kind, std::string_view context, std::string_view system_text,
               std::int64_t code) {
    std::string message;
    if (!context.empty()) {
        message.append(context);
        message += ": ";
    }
    message += system_text;
    message += " (os error ";
    message += std::to_string(code);
    message += ')';
    return Error(kind, std::move(message));
}

Error failed_call(ErrorKind kind, std::string_view call, std::int64_t code) {
    return Error(kind, std::string(call) + " failed (err=" + std::to_string(code) + ")");
}

// A value without a case becomes other, so callers cannot tell such failures apart by kind.
ErrorKind kind_of_errno(int error_number) {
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

}  // namespace vqs::platform
