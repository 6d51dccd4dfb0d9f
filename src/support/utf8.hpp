#pragma once
// UTF-8 checks for outside bytes: arguments, environment values, child output, paths.

#include <string>
#include <string_view>

namespace korvex {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters of Unicode's White_Space property; bytes that are not
// UTF-8 are kept as they are.
std::string_view trim_white_space(std::string_view text);
// Nothing is left after trimming.
bool is_blank(std::string_view text);

} // namespace korvex
