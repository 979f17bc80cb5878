// How the platform layer words the errors the operating system reports: one
// form on every backend, "<context>: <system text> (os error N)".
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include <vqs/result.hpp>

namespace vqs::platform {

// An error reported through std::error_code (as std::filesystem does), in the
// form of os_error with the kind chosen as for the backend's own errors.
Error from_error_code(std::string_view context, const std::error_code& code);

// For the backends: "<context>: <system text> (os error N)", or without
// "<context>: " when `context` is empty (the form callers embed after their
// own prefix, e.g. "Failed to bind TCP listener: {}").
Error os_error(ErrorKind kind, std::string_view context, std::string_view system_text,
               std::int64_t code);

// For the backends: "<call> failed (err=N)", the form the handoff reports a
// child that cannot be started in.
Error failed_call(ErrorKind kind, std::string_view call, std::int64_t code);

// For the backends: the kind of a C runtime errno value.
ErrorKind kind_of_errno(int error_number);

}  // namespace vqs::platform
