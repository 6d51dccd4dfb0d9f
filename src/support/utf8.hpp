#pragma once
// UTF-8 for outside bytes (arguments, environment values, child output, paths, decoded JSON): the
// one decoder, its validity check and the lossy decoding.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvex {

// One character read from UTF-8 bytes.
struct Utf8Char {
    static constexpr char32_t INVALID = 0xFFFFFFFF;

    char32_t code_point; // INVALID for an ill-formed sequence
    std::size_t length; // its bytes: the character's, or the maximal ill-formed subpart's (at least 1)
};

// Decodes the character that starts at bytes[at] (at < bytes.size()). An ill-formed sequence
// covers its "maximal subpart" as the Unicode standard defines it (as WHATWG decoders do), so that
// each one stands for exactly one U+FFFD.
Utf8Char decode_utf8(std::string_view bytes, std::size_t at);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters of Unicode's White_Space property; bytes that are not
// UTF-8 are kept as they are.
std::string_view trim_white_space(std::string_view text);
// Nothing is left after trimming.
bool is_blank(std::string_view text);

} // namespace korvex
