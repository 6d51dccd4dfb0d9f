#include "support/url_credentials.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "support/url.hpp"
#include "support/url_code_points.hpp"

namespace korvex {

using namespace url_code_points;

std::string url_without_credentials(std::string_view input)
{
    // A URL loses exactly the bytes the parser reads as its user name and password.
    if (const auto found = Url::locate_userinfo(input)) {
        if (found->begin == found->end) {
            return std::string(input);
        }
        return found->text.substr(0, found->begin) + found->text.substr(found->end);
    }
    // Text that does not parse is scanned for an authority with an "@" as a special or a
    // non-special URL would have one, in its characters as the parser would read them.
    const std::string cleaned = readable_text(input);
    const std::string_view text = cleaned;
    // Leading C0 controls and spaces are no part of the URL; then the scheme and its ":".
    std::size_t at = 0;
    while (at < text.size() && static_cast<unsigned char>(text[at]) <= 0x20) {
        ++at;
    }
    const std::size_t scheme_start = at;
    if (at == text.size() || !is_alpha(text[at])) {
        return std::string(input);
    }
    while (at < text.size() &&
           (is_alpha(text[at]) || is_digit(text[at]) || text[at] == '+' || text[at] == '-' || text[at] == '.')) {
        ++at;
    }
    if (at == text.size() || text[at] != ':') {
        return std::string(input);
    }
    std::string scheme;
    std::ranges::transform(text.substr(scheme_start, at - scheme_start), std::back_inserter(scheme), to_lower);
    ++at;
    // A special scheme takes its authority after any run of slashes and backslashes (even none);
    // another scheme has one only after "//".
    const bool special = is_special_scheme(scheme) && scheme != "file";
    if (special) {
        while (at < text.size() && (text[at] == '/' || text[at] == '\\')) {
            ++at;
        }
    } else if (text.substr(at, 2) == "//") {
        at += 2;
    } else {
        return std::string(input);
    }
    const std::string_view ends = special ? std::string_view("/\\?#") : std::string_view("/?#");
    const std::size_t authority_end = std::min(text.find_first_of(ends, at), text.size());
    const std::size_t last_at = text.substr(at, authority_end - at).rfind('@');
    if (last_at == std::string_view::npos) {
        return std::string(input);
    }
    return std::string(text.substr(0, at)) + std::string(text.substr(at + last_at + 1));
}

std::string text_without_url_credentials(std::string_view text)
{
    std::string shown;
    std::size_t copied = 0;
    for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark)) {
        const std::size_t start = mark + 3;
        const std::size_t end = std::min(text.find_first_of("/\\?#'\" \t\r\n", start), text.size());
        const std::size_t last_at = text.substr(start, end - start).rfind('@');
        if (last_at != std::string_view::npos) {
            shown += text.substr(copied, start - copied);
            copied = start + last_at + 1;
        }
        mark = end;
    }
    shown += text.substr(copied);
    return shown;
}

} // namespace korvex
