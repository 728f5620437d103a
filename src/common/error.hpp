#pragma once
// Errors travel as values; the handler that decides what to do with one is the one that logs it.

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace orxd {

// errno's text as every message shows it: "No such file or directory (os error 2)".
inline std::string os_error_text(int code)
{
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

struct Error {
    // Where the failure came from, so callers can tell an OS error from a library status.
    enum class Kind { system, library, invalid, not_found };

    Kind kind = Kind::invalid;
    int code = 0;         // errno for system errors, the library's own status otherwise
    std::string context;  // short description of what was being attempted

    std::string describe() const
    {
        if (kind == Kind::system && code != 0) {
            return context + ": " + os_error_text(code);
        }
        return context;
    }
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error::Kind kind, int code, std::string context)
{
    return tl::unexpected<Error>(Error{kind, code, std::move(context)});
}

// Captures errno at the call site; call it immediately after the failing system call.
inline tl::unexpected<Error> system_error(std::string context)
{
    return fail(Error::Kind::system, errno, std::move(context));
}

inline tl::unexpected<Error> invalid(std::string context)
{
    return fail(Error::Kind::invalid, 0, std::move(context));
}

}  // namespace orxd
