#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

struct LossyCase {
    std::string input;
    std::string expected;
    bool valid;
};

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSequence)
{
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<LossyCase> cases = {
        {"", "", true},
        {"plain", "plain", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"a\xFF"
         "b",
         "a" + r + "b", false},
        {"\xC3", r, false}, // truncated at the end
        {"\xE2\x82", r, false}, // one maximal subpart
        {"\xE2\x82"
         "x",
         r + "x", false},
        {"\xC0\x80", r + r, false}, // overlong lead bytes are never valid
        {"\xED\xA0\x80", r + r + r, false}, // surrogates
        {"\xF4\x90\x80\x80", r + r + r + r, false}, // above U+10FFFF
        {"\x80\x80", r + r, false}, // stray continuation bytes
        {"\xF0\x9F\x98", r, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
        EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    }
}

TEST(Utf8, DecodesCodePointsAndTheLengthOfEachIllFormedSubpart)
{
    constexpr char32_t invalid = Utf8Char::INVALID;
    const std::vector<std::pair<std::string, Utf8Char>> cases = {
        {"\x7F", {0x7F, 1}},
        {"\xC2\x80", {0x80, 2}},
        {"\xDF\xBF", {0x7FF, 2}},
        {"\xE0\xA0\x80", {0x800, 3}},
        {"\xEF\xBF\xBF", {0xFFFF, 3}},
        {"\xF0\x90\x80\x80", {0x10000, 4}},
        {"\xF4\x8F\xBF\xBF"
         "x",
         {0x10FFFF, 4}},
        {"\xE0\x9F\x80", {invalid, 1}}, // overlong: the second byte is out of range
        {"\xE2\x82"
         "x",
         {invalid, 2}}, // cut short by an ASCII byte
        {"\xF0\x9F\x98", {invalid, 3}}, // cut short by the end
        {"\xBF", {invalid, 1}},
    };
    for (const auto& [bytes, expected] : cases) {
        const Utf8Char c = decode_utf8(bytes, 0);
        EXPECT_EQ(c.code_point, expected.code_point) << bytes;
        EXPECT_EQ(c.length, expected.length) << bytes;
    }
}

} // namespace
} // namespace korvex
