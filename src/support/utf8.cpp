#include "support/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace korvex {

namespace {

// The well-formed byte sequences of the Unicode standard (table 3-7): the lead bytes of each row,
// how many continuation bytes follow, and the range the first of them must lie in (the rest lie in
// 80..BF). The narrower ranges keep out overlong forms, surrogates and code points above U+10FFFF.
struct LeadRow {
    std::uint8_t first_lead;
    std::uint8_t last_lead;
    std::size_t continuations;
    std::uint8_t low;
    std::uint8_t high;
};

constexpr std::array<LeadRow, 8> LEAD_ROWS = {{
    {0xC2, 0xDF, 1, 0x80, 0xBF},
    {0xE0, 0xE0, 2, 0xA0, 0xBF},
    {0xE1, 0xEC, 2, 0x80, 0xBF},
    {0xED, 0xED, 2, 0x80, 0x9F},
    {0xEE, 0xEF, 2, 0x80, 0xBF},
    {0xF0, 0xF0, 3, 0x90, 0xBF},
    {0xF1, 0xF3, 3, 0x80, 0xBF},
    {0xF4, 0xF4, 3, 0x80, 0x8F},
}};

} // namespace

Utf8Char decode_utf8(std::string_view bytes, std::size_t at)
{
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[at + k]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    const auto row = std::find_if(LEAD_ROWS.begin(), LEAD_ROWS.end(),
                                  [lead](const LeadRow& r) { return lead >= r.first_lead && lead <= r.last_lead; });
    if (row == LEAD_ROWS.end()) {
        return {Utf8Char::INVALID, 1};
    }
    // The lead byte carries 6 - n bits of the code point for n continuation bytes.
    char32_t code_point = lead & (0x3F >> row->continuations);
    std::uint8_t low = row->low;
    std::uint8_t high = row->high;
    for (std::size_t k = 1; k <= row->continuations; ++k) {
        if (at + k >= bytes.size() || byte(k) < low || byte(k) > high) {
            return {Utf8Char::INVALID, k};
        }
        code_point = (code_point << 6) | (byte(k) & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {code_point, row->continuations + 1};
}

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Char c = decode_utf8(bytes, i);
        if (c.code_point == Utf8Char::INVALID) {
            return false;
        }
        i += c.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Char c = decode_utf8(bytes, i);
        if (c.code_point == Utf8Char::INVALID) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(i, c.length));
        }
        i += c.length;
    }
    return out;
}

namespace {

// Unicode's White_Space property: 25 code points.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto [code_point, length] = decode_utf8(text, at);
        if (!is_white_space(code_point)) {
            begin = std::min(begin, at);
            end = at + length;
        }
        at += length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool is_blank(std::string_view text)
{
    return trim_white_space(text).empty();
}

} // namespace korvex
