#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvex {
namespace {

TEST(Sha256, KnownDigests)
{
    const struct {
        std::string_view input;
        std::string_view digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Two blocks: the padding no longer fits in the first.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input;
        std::string hex;
        lower_hex(sha256(c.input), hex);
        EXPECT_EQ(hex, c.digest) << c.input;
    }
}

TEST(Sha256, LowerHexAppendsEachByteHighNibbleFirst)
{
    std::string text = "x";
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    lower_hex(bytes, text);
    EXPECT_EQ(text, "x000fa0ff");
}

} // namespace
} // namespace korvex
