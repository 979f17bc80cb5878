// The Win32 backend's one conversion from Win32 and Winsock error codes to
// vqs::Error. Every file of the backend words its errors through these two
// functions. Never included outside this folder.
#pragma once

#include <windows.h>

#include <string_view>

#include <vqs/result.hpp>

namespace vqs::platform::win32 {

// "<context>: <system text> (os error N)", or just "<system text> (os error
// N)" when `context` is empty; the kind chosen from the code.
Error from_win32(std::string_view context, DWORD code);

// "<call> failed (err=N)": the form the handoff reports a child that cannot be
// started in, on both backends. The kind is chosen as for from_win32.
Error failed_call(std::string_view call, DWORD code);

}  // namespace vqs::platform::win32
