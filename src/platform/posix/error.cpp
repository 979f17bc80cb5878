// errno values to vqs::Error: the kind from the value, the text from strerror_r.
#include "platform/posix/error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error.hpp"

namespace vqs::platform::posix {
namespace {

// strerror_r is the XSI variant (int) or the GNU variant (char*) depending on
// feature macros; these overloads accept either without an #if.
[[maybe_unused]] const char* strerror_text(int rc, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* strerror_text(const char* text, const char*) {
    return text;
}

}  // namespace

Error from_errno(std::string_view context, int error_number) {
    char buffer[256] = {};
    const char* text = strerror_text(::strerror_r(error_number, buffer, sizeof buffer), buffer);
    return os_error(kind_of_errno(error_number), context, text, error_number);
}

Error failed_call(std::string_view call, int error_number) {
    return platform::failed_call(kind_of_errno(error_number), call, error_number);
}

}  // namespace vqs::platform::posix

namespace vqs::platform {

// Both categories carry errno values on POSIX.
Error from_error_code(std::string_view context, const std::error_code& code) {
    return posix::from_errno(context, code.value());
}

}  // namespace vqs::platform
