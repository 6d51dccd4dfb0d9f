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
        {"a\xFF" "b", "a" + r + "b", false},
        {"\xC3", r, false},                                  // truncated at the end
        {"\xE2\x82", r, false},                              // one maximal subpart
        {"\xE2\x82" "x", r + "x", false},
        {"\xC0\x80", r + r, false},                          // overlong lead bytes are never valid
        {"\xED\xA0\x80", r + r + r, false},                  // surrogates
        {"\xF4\x90\x80\x80", r + r + r + r, false},          // above U+10FFFF
        {"\x80\x80", r + r, false},                          // stray continuation bytes
        {"\xF0\x9F\x98", r, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
        EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    }
}

} // namespace
} // namespace korvex
