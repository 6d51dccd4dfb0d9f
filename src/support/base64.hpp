#pragma once
// Strict Base64 decoding (RFC 4648, standard alphabet with "+" and "/"): "=" padding required
// and canonical, no white space or line breaks, non-zero trailing bits refused. So every byte
// string has exactly one accepted text.

#include "support/error.hpp"

#include <string>
#include <string_view>

namespace korvex {

Result<std::string> decode_base64(std::string_view text);

} // namespace korvex
