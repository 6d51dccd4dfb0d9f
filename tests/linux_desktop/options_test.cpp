/*
 * Checks parse_command_line for its defaults, for flags and command words given in any order and
 * repeated, for value options that take the next argument verbatim, for the clamping of
 * --poll-seconds, for how --help ranks against errors, and for the exact texts of each error
 * chain. parsed unwraps a successful CompanionOptions and prints the error chain if parsing fails.
 */
#include "linux_desktop/options.hpp"

#include "common/test_support.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

using testing::ScopedEnv;

// Not valid UTF-8, so it is rejected as an argument but accepted byte for byte as a state-file
// path.
const std::string BAD = "\xFF\xFEx";

class ParseArgs : public ::testing::Test {
protected:
    // The default server URL must not come from the machine running the tests.
    ScopedEnv listen{"AGENT_CONTROL_PLANE_LISTEN", std::nullopt};

    static Result<std::variant<CompanionOptions, HelpRequested>> parse(std::vector<std::string> args)
    {
        return parse_command_line(args);
    }
    // Falls back to default options on an error or a help request, so the failed expectation is
    // reported and the test goes on without crashing.
    static CompanionOptions parsed(std::vector<std::string> args)
    {
        auto result = parse(std::move(args));
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().report());
        if (!result || !std::holds_alternative<CompanionOptions>(*result)) {
            return {};
        }
        return std::get<CompanionOptions>(*result);
    }
};

TEST_F(ParseArgs, NoArgumentsGiveTheDefaults)
{
    const CompanionOptions options = parsed({});
    EXPECT_EQ(options.server_url, "http://127.0.0.1:8765");
    EXPECT_FALSE(options.state_file.has_value());
    EXPECT_EQ(options.poll_seconds, 2U);
    EXPECT_FALSE(options.once || options.diagnose || options.no_tray || options.open_active);
}

TEST_F(ParseArgs, FlagsValuesAndCommandWords)
{
    // A repeated value option keeps its last value ("U", then "V"), and repeated flags stay set.
    const CompanionOptions options = parsed({"focus-active", "--server-url", "U", "--once", "--server-url", "V", "--no-tray",
                                             "--diagnose", "--once", "open-active", "--state-file", BAD});
    EXPECT_EQ(options.server_url, "V");
    EXPECT_TRUE(options.open_active && options.once && options.no_tray && options.diagnose);
    ASSERT_TRUE(options.state_file.has_value());
    EXPECT_EQ(options.state_file->native(), BAD); // any bytes are a path
}

TEST_F(ParseArgs, ValueOptionsTakeTheNextArgumentWhateverItIs)
{
    const CompanionOptions options = parsed({"--server-url", "--once"});
    // "--once" is consumed as the URL, so the once flag stays unset.
    EXPECT_EQ(options.server_url, "--once");
    EXPECT_FALSE(options.once);
    EXPECT_EQ(parsed({"--state-file", "--help"}).state_file, std::filesystem::path("--help"));
}

TEST_F(ParseArgs, PollSecondsAreReadAndClamped)
{
    // Values are clamped to 1..60: a leading '+' and leading zeros are accepted, and the largest
    // 64-bit value still parses before it is clamped to 60.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"0", 1}, {"1", 1}, {"+7", 7}, {"007", 7}, {"59", 59}, {"60", 60}, {"61", 60}, {"18446744073709551615", 60},
    };
    for (const auto& [value, seconds] : cases) {
        EXPECT_EQ(parsed({"--poll-seconds", value}).poll_seconds, seconds) << value;
    }
}

TEST_F(ParseArgs, HelpEndsTheParseUnlessAnErrorCameFirst)
{
    // Errors are checked in argument order, so --help ends the parse before a later --bogus or
    // invalid bytes are looked at.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"--once", "--help", "--bogus"}, {"--help", BAD}}) {
        auto result = parse(args);
        ASSERT_TRUE(result.has_value());
        EXPECT_TRUE(std::holds_alternative<HelpRequested>(*result));
    }
}

struct ErrorCase {
    std::vector<std::string> args;
    std::vector<std::string> chain; // outermost first
};

TEST_F(ParseArgs, ErrorsAndTheirExactTexts)
{
    const std::string not_integer = "--poll-seconds must be an integer";
    // As the poll-seconds value, "-h" is read as a number and fails, and 18446744073709551616, one
    // past the largest 64-bit value, overflows where ...615 clamps.
    const std::vector<ErrorCase> cases = {
        {{"--bogus", "--help"}, {"unknown option: --bogus"}},
        {{"--once=1"}, {"unknown option: --once=1"}},
        {{"-H"}, {"unknown option: -H"}},
        {{"--ONCE"}, {"unknown option: --ONCE"}},
        {{BAD}, {"arguments must be valid UTF-8"}},
        {{"--once", BAD, "--bogus"}, {"arguments must be valid UTF-8"}},
        {{"--server-url"}, {"--server-url requires a value"}},
        {{"--poll-seconds"}, {"--poll-seconds requires a value"}},
        {{"--state-file"}, {"--state-file requires a path"}},
        {{"--server-url", BAD}, {"--server-url must be valid UTF-8"}},
        {{"--poll-seconds", BAD}, {"--poll-seconds must be valid UTF-8"}},
        {{"--poll-seconds", ""}, {not_integer, "cannot parse integer from empty string"}},
        {{"--poll-seconds", "+"}, {not_integer, "invalid digit found in string"}},
        {{"--poll-seconds", "-1"}, {not_integer, "invalid digit found in string"}},
        {{"--poll-seconds", " 5"}, {not_integer, "invalid digit found in string"}},
        {{"--poll-seconds", "5s"}, {not_integer, "invalid digit found in string"}},
        {{"--poll-seconds", "-h"}, {not_integer, "invalid digit found in string"}},
        {{"--poll-seconds", "18446744073709551616"}, {not_integer, "number too large to fit in target type"}},
    };
    for (const auto& c : cases) {
        auto result = parse(c.args);
        ASSERT_FALSE(result.has_value()) << c.args.front();
        EXPECT_EQ(result.error().chain(), c.chain) << c.args.front();
    }
}

} // namespace
} // namespace korvex
