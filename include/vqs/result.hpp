// Result<T>: a value or an Error, for failures that callers are expected to handle.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vqs {

// Portable classification of an expected failure. The message carries the
// details (including the native error text and code where there is one).
enum class ErrorKind {
    other,
    not_found,
    already_exists,
    permission_denied,
    invalid_data,    // bytes or text that do not follow the expected format
    invalid_input,   // a caller-supplied argument that cannot be used
    unexpected_eof,  // a stream ended before the expected amount arrived
    timed_out,
    would_block,  // a non-blocking socket had nothing to give or take right now
    busy,         // a SQLite database stayed locked past its busy timeout
    connection_refused,
    serialize,    // a value could not be turned into text
    broken_pipe,  // a write to a pipe whose reader went away (standard streams)
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string message;

    Error() = default;
    Error(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
    explicit Error(std::string m) : message(std::move(m)) {}
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value)
        : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(failed_);
        return error_;
    }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vqs
