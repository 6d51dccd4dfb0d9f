// Fuzzes the strict Base64 decoder: no crash or sanitizer report on any input; an accepted text
// is the one canonical encoding of what it decodes to; every byte string's encoding decodes back
// to it.

#include "support/base64.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "base64_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// RFC 4648 Base64 with the standard alphabet and "=" padding: the reference the decoder answers to.
std::string encode(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
                       static_cast<unsigned char>(bytes[at + 2]);
        text += alphabet[n >> 18 & 63];
        text += alphabet[n >> 12 & 63];
        text += alphabet[n >> 6 & 63];
        text += alphabet[n & 63];
    }
    const std::size_t left = bytes.size() - at;
    if (left > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
        if (left == 2) {
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        }
        text += alphabet[n >> 18 & 63];
        text += alphabet[n >> 12 & 63];
        text += left == 2 ? alphabet[n >> 6 & 63] : '=';
        text += '=';
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto decoded = korvex::decode_base64(input);
    if (decoded && encode(*decoded) != input) {
        fault("an accepted text is not the canonical encoding of its bytes", std::string(input));
    }
    if (!decoded && decoded.error().message().empty()) {
        fault("an error without a message", std::string(input));
    }
    const std::string encoded = encode(input);
    const auto again = korvex::decode_base64(encoded);
    if (!again) {
        fault("a canonical encoding is refused", encoded + "\n" + again.error().message());
    }
    if (*again != input) {
        fault("a canonical encoding decodes to other bytes", encoded);
    }
    return 0;
}
