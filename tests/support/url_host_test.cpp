/*
 * Runs parse_host over a table of inputs in both modes and checks either the host string it
 * returns or that it refuses the input.
 */
#include "support/url_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvex {
namespace {

struct HostCase {
    std::string input;
    // Passed as parse_host's second argument; in this mode the cases keep case and escapes as
    // written and percent-encode a control byte.
    bool is_opaque;
    std::optional<std::string> host; // nullopt: refused
};

TEST(UrlHost, ParsesEachKindOfHost)
{
    const std::vector<HostCase> cases = {
        {"Example.COM", false, "example.com"},
        {"%41.com", false, "a.com"},
        {"b\xc3\xbc"
         "cher.de",
         false, "xn--bcher-kva.de"},
        {"0x7f.1", false, "127.0.0.1"},
        {"3232235521", false, "192.168.0.1"},
        {"192.168.0.257", false, std::nullopt},
        {"1.2.3.4.5", false, std::nullopt},
        {"foo.09", false, std::nullopt},
        {"a b", false, std::nullopt},
        {"", false, std::nullopt},
        {"[0:0:0:0:0:0:0:1]", false, "[::1]"},
        {"[1:0:0:0:1:0:0:1]", false, "[1::1:0:0:1]"},
        {"[::ffff:192.168.0.1]", false, "[::ffff:c0a8:1]"},
        {"[::1", false, std::nullopt},
        {"[1::2::3]", false, std::nullopt},
        {"[::1]", true, "[::1]"},
        {"Ex%41mple", true, "Ex%41mple"},
        {"\x01x", true, "%01x"},
        {"a b", true, std::nullopt},
        {"a@b", true, std::nullopt},
    };
    for (const auto& [input, is_opaque, host] : cases) {
        const auto parsed = parse_host(input, is_opaque);
        if (host) {
            ASSERT_TRUE(parsed) << input << ": " << parsed.error().message();
            EXPECT_EQ(*parsed, *host) << input;
        } else {
            // The streamed message is built only when this check fails, that is when parsed holds
            // a host, so *parsed reads a value.
            EXPECT_FALSE(parsed) << input << " gave " << *parsed;
        }
    }
}

} // namespace
} // namespace korvex
