// The one way the backend's layers report a failure: a kvd status
// (status.h) and one line for the caller. Nothing below the entry points
// throws or logs; the api_*.cpp functions turn an Error into the status
// they return and the text they copy out.
#ifndef KVD_LINUX_ERROR_H
#define KVD_LINUX_ERROR_H

#include <optional>
#include <string>
#include <utility>

#include "status_codes.h"

namespace kvdlinux {

class [[nodiscard]] Error {
public:
    // Success.
    Error() = default;
    Error(int status, std::string message) : status_(status), message_(std::move(message)) {}
    // A failure whose errno value callers tell apart (a start that timed
    // out, a file that is missing).
    static Error from_errno(int status, int sys_errno, std::string message)
    {
        Error e(status, std::move(message));
        e.errno_ = sys_errno;
        return e;
    }

    // The same failure, its line prefixed by what it befell ("eth1: ...").
    Error about(const std::string &what) const { return from_errno(status_, errno_, what + ": " + message_); }

    bool ok() const { return status_ == kOk; }
    int status() const { return status_; }
    int sys_errno() const { return errno_; }
    const std::string &message() const { return message_; }

private:
    int status_ = kOk;
    int errno_ = 0;
    std::string message_;
};

// A value, or the Error that kept it from being made.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    // A failure; an ok Error here is a slip of the caller and reads as
    // an internal error, never as a value.
    Result(Error error) : error_(error.ok() ? Error(kInternal, "internal error: no value") : std::move(error))
    {}

    bool ok() const { return value_.has_value(); }
    T &operator*() { return *value_; }
    const T &operator*() const { return *value_; }
    T *operator->() { return &*value_; }
    const T *operator->() const { return &*value_; }
    const Error &error() const { return error_; }
    Error take_error() { return std::move(error_); }

private:
    std::optional<T> value_;
    Error error_;
};

// Every failure of a commit is told, not only the first: one line, each
// text once.
class Failures {
public:
    void add(const Error &e)
    {
        if (e.ok())
            return;
        failed_ = true;
        const std::string &text = e.message();
        if (text.empty() || text_.find(text) != std::string::npos)
            return;
        if (!text_.empty())
            text_.append("; ");
        text_.append(text);
    }
    Error result() const { return failed_ ? Error(kInternal, text_) : Error(); }

private:
    bool failed_ = false;
    std::string text_;
};

} // namespace kvdlinux

#endif
