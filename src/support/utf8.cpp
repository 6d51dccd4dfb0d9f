#include "support/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace korvex {

namespace {

// Length of the valid sequence starting at bytes[i], or of the maximal invalid prefix negated.
// Follows the "maximal subpart" rule of the Unicode standard (as WHATWG decoders do).
int sequence_length(std::string_view bytes, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    int need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + k >= bytes.size()) {
            return -k;
        }
        const std::uint8_t next = byte(i + k);
        if (next < low || next > high) {
            return -k;
        }
        low = 0x80;
        high = 0xBF;
    }
    return need + 1;
}

// The code point of the valid sequence at bytes[i], of `length` bytes.
char32_t code_point_at(std::string_view bytes, std::size_t i, int length)
{
    static constexpr std::uint8_t lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code_point = static_cast<std::uint8_t>(bytes[i]) & lead_mask[length];
    for (int k = 1; k < length; ++k) {
        code_point = (code_point << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
    }
    return code_point;
}

// Unicode's White_Space property: 25 code points.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

} // namespace

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const int length = sequence_length(bytes, i);
        if (length < 0) {
            return false;
        }
        i += static_cast<std::size_t>(length);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const int length = sequence_length(bytes, i);
        if (length > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const int length = sequence_length(text, i);
        const std::size_t step = static_cast<std::size_t>(length > 0 ? length : -length);
        if (length < 0 || !is_white_space(code_point_at(text, i, length))) {
            begin = std::min(begin, i);
            end = i + step;
        }
        i += step;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

} // namespace korvex
