#pragma once
// SHA-256 digests (GnuTLS) and their lowercase hexadecimal form.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvex {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// The digest as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Appends each byte as two lowercase hexadecimal digits, high nibble first.
void lower_hex(std::span<const std::uint8_t> bytes, std::string& text);

} // namespace korvex
