/*
 * Formats errors as text: quoting values for messages, the operating system's text for an errno,
 * and the multi-line report of an Error's chain. context appends phrases to the back, and report
 * walks them from the outermost down to the root cause.
 */
#include "support/error.hpp"

#include <cstdio>
#include <string_view>
#include <system_error>

namespace korvex {

namespace {

// Appends a cause, continuing its extra lines at the given indent.
void append_cause(std::string& out, std::string_view text, std::string_view indent)
{
    // Splits on '\n': the first line goes in as it is, and each later line starts on a new line
    // after the indent. Example: "a\nb" with four spaces gives "a\n    b".
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const std::size_t end = text.find('\n', start);
        if (!first) {
            out += '\n';
            out += indent;
        }
        out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
        first = false;
    }
}

} // namespace

std::string quote_text(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char escaped[12];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string os_error_text(int code)
{
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

Error Error::context(std::string phrase) &&
{
    phrases_.push_back(std::move(phrase));
    return std::move(*this);
}

Error Error::context(std::string phrase) const&
{
    // Copies the error, then adds the phrase through the rvalue overload.
    return Error(*this).context(std::move(phrase));
}

std::string Error::report() const
{
    std::string out = "Error: " + message();
    // The constructor always stores one phrase, so this cannot underflow; the outermost phrase,
    // the back, is the message and not a cause.
    const std::size_t causes = phrases_.size() - 1;
    if (causes > 0) {
        out += "\n\nCaused by:";
        for (std::size_t n = 0; n < causes; ++n) {
            // Runs from the next-to-outermost phrase down to the root. Example: {root, mid, top}
            // prints "    0: mid" then "    1: root".
            const std::string& cause = phrases_[causes - 1 - n];
            out += '\n';
            if (causes == 1) {
                out += "    ";
                append_cause(out, cause, "    ");
            } else {
                const std::string number = std::to_string(n);
                // Right-aligns the number in five columns; the seven-space continuation indent
                // lines up with the text after ": ".
                out.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
                out += number;
                out += ": ";
                append_cause(out, cause, "       ");
            }
        }
    }
    out += '\n';
    return out;
}

} // namespace korvex
