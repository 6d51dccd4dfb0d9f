#pragma once
// Inside the URL code only: the code points the URL Standard branches on, its percent-encode sets
// and the text its parser reads, shared by the parser, the host parser and the credential removal.

#include <algorithm>
#include <string>
#include <string_view>

#include "support/utf8.hpp"

namespace korvex::url_code_points {

// What a parser reads past the end of its input.
inline constexpr int END_OF_INPUT = -1;

inline bool is_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}
inline bool is_hex(int c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char to_lower(int c)
{
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

inline int hex_value(int c)
{
    if (is_digit(c)) {
        return c - '0';
    }
    return to_lower(c) - 'a' + 10;
}

inline bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" || scheme == "file";
}

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

inline bool must_encode(unsigned char b, EncodeSet set)
{
    if (b < 0x20 || b > 0x7e) {
        return true;
    }
    switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query: return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query: return b == '\'' || must_encode(b, EncodeSet::query);
    case EncodeSet::path: return b == '?' || b == '^' || b == '`' || b == '{' || b == '}' || must_encode(b, EncodeSet::query);
    case EncodeSet::userinfo:
        return b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|' ||
               must_encode(b, EncodeSet::path);
    }
    return true;
}

inline void percent_encode(std::string& out, int c, EncodeSet set)
{
    const auto b = static_cast<unsigned char>(c);
    if (!must_encode(b, set)) {
        out += static_cast<char>(b);
        return;
    }
    constexpr const char* digits = "0123456789ABCDEF";
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 0xf];
}

// The input as the Standard reads it: each invalid UTF-8 sequence as U+FFFD, and without ASCII
// tabs and line breaks, which it never reads.
inline std::string readable_text(std::string_view input)
{
    std::string text = is_valid_utf8(input) ? std::string(input) : utf8_lossy(input);
    std::erase_if(text, [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r'; });
    return text;
}

} // namespace korvex::url_code_points
