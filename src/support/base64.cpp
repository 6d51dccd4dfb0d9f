/*
 * Decodes standard Base64 strictly: the length must be a multiple of four, at most two "=" may end
 * the text, and every other symbol must be in the alphabet. Each symbol adds six bits, and a byte
 * comes out whenever eight are held. At the end, any leftover bits must be zero.
 */
#include "support/base64.hpp"

#include <array>
#include <cstdint>

namespace korvex {

namespace {

constexpr std::uint8_t NOT_IN_ALPHABET = 0xFF;

constexpr std::array<std::uint8_t, 256> DECODE_TABLE = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(NOT_IN_ALPHABET);
    constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}();

std::unexpected<Error> invalid_symbol(std::string_view text, std::size_t offset)
{
    const auto byte = static_cast<unsigned char>(text[offset]);
    std::string shown = byte >= 0x21 && byte <= 0x7E ? std::string("'") + text[offset] + "'" : "byte " + std::to_string(byte);
    return fail("invalid Base64 symbol " + shown + " at offset " + std::to_string(offset));
}

} // namespace

Result<std::string> decode_base64(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return fail("invalid Base64 length " + std::to_string(text.size()) + ": not a multiple of 4");
    }
    // Padding: at most two "=", only at the very end; with the length a multiple of 4, the
    // symbols before it always carry whole bytes.
    std::size_t padding = 0;
    // Example: in "QQ==" the two "=" are counted as padding, and only "QQ" is decoded. In "A===",
    // the "=" at offset 1 is treated as a symbol, which makes it an invalid symbol.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    const std::size_t symbols = text.size() - padding;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        const std::uint8_t value = DECODE_TABLE[static_cast<unsigned char>(text[i])];
        if (value == NOT_IN_ALPHABET) {
            return invalid_symbol(text, i);
        }
        // Older bits shift out of the 32-bit word without harm, because only the lowest held+8
        // bits are ever read. That is why decoding long input needs no larger accumulator.
        bits = (bits << 6) | value;
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    // "QQ" adds up to 12 bits: the first 8 give 'A', and the low 4 that remain are zero, so it is
    // accepted. "QR" would leave 0001 and be refused. Empty text holds no bits, and it decodes to
    // an empty string.
    if ((bits & ((1u << held) - 1)) != 0) {
        return fail("invalid Base64: non-zero trailing bits at offset " + std::to_string(symbols - 1));
    }
    return bytes;
}

} // namespace korvex
