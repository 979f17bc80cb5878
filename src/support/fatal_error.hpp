// FatalError: the one exception type for unrecoverable errors.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vqs {

// Thrown where the system "ends the calling thread": a fixed message,
// followed by ": " and the underlying error when there is one. Nothing in the
// library ends the process; a thread's owner decides what a FatalError means.
class FatalError : public std::runtime_error {
public:
    explicit FatalError(std::string_view message, std::string_view underlying = {})
        : std::runtime_error(compose(message, underlying)), message_(message) {}

    // The fixed message alone, without the underlying error.
    const std::string& fixed_message() const { return message_; }

private:
    static std::string compose(std::string_view message, std::string_view underlying) {
        std::string text(message);
        if (!underlying.empty()) {
            text += ": ";
            text += underlying;
        }
        return text;
    }

    std::string message_;
};

}  // namespace vqs
