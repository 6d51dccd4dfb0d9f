/*
 * Computes SHA-256 with GnuTLS's one-shot hash call and writes bytes as lowercase hexadecimal;
 * sha256_hex joins the two.
 */
#include "support/sha256.hpp"

#include <gnutls/crypto.h>

#include <cstdlib>

namespace korvex {

std::array<std::uint8_t, 32> sha256(std::string_view bytes)
{
    std::array<std::uint8_t, 32> digest{};
    // Fails only when the library lacks SHA-256 altogether, which no usable GnuTLS does.
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data()) != 0) {
        std::abort();
    }
    return digest;
}

std::string sha256_hex(std::string_view bytes)
{
    std::string text;
    // Two digits for each of the digest's 32 bytes.
    text.reserve(64);
    lower_hex(sha256(bytes), text);
    return text;
}

void lower_hex(std::span<const std::uint8_t> bytes, std::string& text)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (const std::uint8_t byte : bytes) {
        // Each byte gives two digits: 0x3F gives digits[3] and digits[15], "3f".
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
}

} // namespace korvex
