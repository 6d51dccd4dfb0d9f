/*
 * Checks that decode_base64 accepts only padded Base64 in the standard alphabet whose length is a
 * multiple of 4, and that every other input fails with a message naming the first rule it breaks
 * and, where it applies, the zero-based offset of the offending symbol.
 */
#include "support/base64.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(DecodeBase64, CanonicalTextsDecode)
{
    // Each pair is input text and expected bytes; the last two use the '+' and '/' symbols, and
    // one holds embedded zero bytes, which is why it is built with an explicit length of 4.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"AAD/+w==", std::string("\x00\x00\xff\xfb", 4)},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& [text, bytes] : cases) {
        Result<std::string> decoded = decode_base64(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error().message();
        EXPECT_EQ(*decoded, bytes) << text;
    }
}

// The length check comes first, so "Zg=" reports its length rather than its '=' symbol, and
// whitespace, newlines and the '-' and '_' symbols are refused rather than skipped.
TEST(DecodeBase64, EverythingElseIsRefused)
{
    // '=' counts only as the padding of the last group of four; anywhere else it is a bad symbol
    // at its own offset, as in "Zg==Zm9v" at offset 2. Symbols outside printable ASCII are shown
    // as their decimal byte value, and "non-zero trailing bits" names the last symbol before the
    // padding.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zg", "invalid Base64 length 2: not a multiple of 4"},
        {"Zm8", "invalid Base64 length 3: not a multiple of 4"},
        {"Zg=", "invalid Base64 length 3: not a multiple of 4"},
        {"Zg===", "invalid Base64 length 5: not a multiple of 4"},
        {"Z===", "invalid Base64 symbol '=' at offset 1"},
        {"====", "invalid Base64 symbol '=' at offset 0"},
        {"Zg==Zm9v", "invalid Base64 symbol '=' at offset 2"},
        {"Zm=v", "invalid Base64 symbol '=' at offset 2"},
        {"Zh==", "invalid Base64: non-zero trailing bits at offset 1"},
        {"Zm9=", "invalid Base64: non-zero trailing bits at offset 2"},
        {"Zm9v\n", "invalid Base64 length 5: not a multiple of 4"},
        {"Zm9v Zm9v ", "invalid Base64 length 10: not a multiple of 4"},
        {"Zm9 ", "invalid Base64 symbol byte 32 at offset 3"},
        {"Zm9\t", "invalid Base64 symbol byte 9 at offset 3"},
        {"Zm-_", "invalid Base64 symbol '-' at offset 2"},
        {"Zm9\xc3", "invalid Base64 symbol byte 195 at offset 3"},
        {std::string("Zm\0v", 4), "invalid Base64 symbol byte 0 at offset 2"},
    };
    for (const auto& [text, error] : cases) {
        Result<std::string> decoded = decode_base64(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().message(), error) << text;
    }
}

} // namespace
} // namespace korvex
