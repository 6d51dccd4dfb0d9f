#pragma once
// Errors as values: a chain of context phrases, outermost first, the root cause last.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {

class Error {
public:
    explicit Error(std::string message) { phrases_.push_back(std::move(message)); }

    // Wraps the error in an outer phrase naming the step that failed.
    // Out of line: GCC 12 warns falsely (-Warray-bounds) on this push_back when inlined at -O3.
    Error context(std::string phrase) &&;
    Error context(std::string phrase) const&;

    // The outermost phrase: what status lines show.
    const std::string& message() const { return phrases_.back(); }
    // Every phrase, outermost first.
    std::vector<std::string> chain() const { return {phrases_.rbegin(), phrases_.rend()}; }

    // The final report: "Error: " and the outermost phrase, then the causes.
    std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> phrases_; // innermost first: adding context appends
};

template <class T> using Result = std::expected<T, Error>;

// The operating system's error as people know it: "No such file or directory (os error 2)".
std::string os_error_text(int code);

// A text quoted for an error message, escaped as a debug-printed string literal: the quotes,
// backslashes and control characters in it cannot break the message ("a\"b\n" for a"b and a line
// feed; other control characters as \u{1b}). Other bytes pass unchanged.
std::string quote_text(std::string_view text);

inline std::unexpected<Error> fail(std::string message)
{
    return std::unexpected(Error(std::move(message)));
}

// Adds one outer context phrase to a failed result; a success passes through.
// (GCC 12's std::expected has no transform_error.)
template <class T> Result<T> with_context(Result<T>&& result, std::string phrase)
{
    if (!result) {
        return std::unexpected(std::move(result.error()).context(std::move(phrase)));
    }
    return std::move(result);
}

} // namespace korvex
