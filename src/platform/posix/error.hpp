// The POSIX backend's one conversion from errno values to vqs::Error. Every
// file of the backend words its errors through these two functions.
#pragma once

#include <string_view>

#include <vqs/result.hpp>

namespace vqs::platform::posix {

// An Error whose message is "<context>: <system text> (os error N)", or just
// "<system text> (os error N)" when `context` is empty (the form callers embed
// after their own prefix, e.g. "Failed to bind TCP listener: {}").
Error from_errno(std::string_view context, int error_number);

// "<call> failed (err=N)": the form the handoff reports a child that cannot be
// started in, on both backends. The kind is chosen as for from_errno.
Error failed_call(std::string_view call, int error_number);

}  // namespace vqs::platform::posix
