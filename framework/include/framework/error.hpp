#pragma once
// One error type for the whole program: a kind that callers and pages choose by, and a text
// for people. A command's failed answer carries both to the page; the web host's control
// routes turn the kind into a status (`web_control.cpp`, `status_of`).
#include <cstddef>
#include <expected>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace framework {

enum class ErrorKind {
    failed,           // nothing finer is known
    bad_argument,     // a command's or a route's input
    unknown_command,  // no such command or route
    not_found,        // what was asked for is not there
    unavailable,      // a plugin or a part the call needs is not there
    internal,         // a fault of our own (an exception)
    permission,       // the system refused (accessibility, a file's mode)
    not_running,      // nothing listens where a server should be
    refused_endpoint, // the endpoint is not on this machine
    foreign_server,   // the server is run by another account
    timeout,          // no answer within the bound
    http_status,      // the server answered with a status outside 2xx (`Error::status`)
    server_error,     // the server's answer is an error or unusable
    stopped,          // the caller stopped the call
    unreadable_file,  // a file that is not there whole, not a regular file, or too big
    io,               // reading or writing failed
    in_use,           // another program holds it (a global shortcut)
    not_loaded,       // a file could not be read: nothing it holds changes until it reads
};

// The kinds' names on the wire, in the order of the enumeration.
inline constexpr std::string_view k_kind_names[] = {
    "failed",   "bad_argument", "unknown_command", "not_found",        "unavailable",
    "internal", "permission",   "not_running",     "refused_endpoint", "foreign_server",
    "timeout",  "http_status",  "server_error",    "stopped",          "unreadable_file",
    "io",       "in_use",       "not_loaded",
};
static_assert(std::size(k_kind_names) == static_cast<std::size_t>(ErrorKind::not_loaded) + 1);

constexpr std::string_view kind_name(ErrorKind kind) {
    return k_kind_names[static_cast<std::size_t>(kind)];
}
constexpr std::optional<ErrorKind> kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(k_kind_names); ++i)
        if (k_kind_names[i] == name) return static_cast<ErrorKind>(i);
    return std::nullopt;
}

struct Error {
    ErrorKind kind = ErrorKind::failed;
    std::string text;
    int status = 0; // the HTTP status of an `http_status` error, else 0

    Error() = default;
    // A text alone is a plain failure; every `std::unexpected("…")` becomes one.
    Error(std::string text) : text(std::move(text)) {}
    Error(const char* text) : text(text) {}
    Error(ErrorKind kind, std::string text, int status = 0)
        : kind(kind), text(std::move(text)), status(status) {}

    // Where code still carries errors as bare texts, the text; the kind stays behind.
    operator const std::string&() const& { return text; }

    // The same kind with `prefix` before the text, for a caller that says which step failed.
    Error with_prefix(std::string_view prefix) const& {
        return Error(kind, std::string(prefix) + text, status);
    }

    // Compared with a text, its text; with an error, all of it.
    template <typename Text>
    requires std::is_convertible_v<const Text&, std::string_view>
    friend bool operator==(const Error& e, const Text& text) {
        return e.text == std::string_view(text);
    }
    friend bool operator==(const Error&, const Error&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.text; }
};

template <typename T>
using Result = std::expected<T, Error>;

// A result whose error is a bare text, with that text given `kind`.
template <typename T>
Result<T> with_kind(ErrorKind kind, std::expected<T, std::string> result) {
    if (!result) return std::unexpected(Error(kind, std::move(result).error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

} // namespace framework

// Ends the enclosing function with the error of a failed std::expected, in one line; otherwise
// it is the expression's value (nothing for std::expected<void, …>).
#define TRY(...)                                                                                   \
    ({                                                                                             \
        auto&& try_result_ = (__VA_ARGS__);                                                        \
        if (!try_result_) return std::unexpected(std::move(try_result_).error());                  \
        std::move(try_result_).value();                                                            \
    })
