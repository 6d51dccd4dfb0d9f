/*
 * Checks how Error builds a chain of phrases with context(), outermost first, and how report()
 * lays it out: an "Error:" line, then a "Caused by:" block indented by four spaces, numbered only
 * when there are two or more causes. It also checks that with_context wraps only failures, and
 * that quote_text escapes text before it goes into a message.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(ErrorReport, OutermostPhraseAloneWithoutCauses)
{
    EXPECT_EQ(Error("no active Korvex session is available").report(), "Error: no active Korvex session is available\n");
}

TEST(ErrorReport, OneCauseIndentedByFourSpaces)
{
    // context() makes the new phrase the message; the phrase it wraps becomes the only cause, so
    // no number is printed.
    const Error error = Error("invalid digit found in string").context("--poll-seconds must be an integer");
    EXPECT_EQ(error.message(), "--poll-seconds must be an integer");
    EXPECT_EQ(error.report(), "Error: --poll-seconds must be an integer\n"
                              "\n"
                              "Caused by:\n"
                              "    invalid digit found in string\n");
}

TEST(ErrorReport, SeveralCausesNumberedFromZero)
{
    const Error error =
        Error("connection refused").context("error sending request").context("connect to the local Korvex control plane");
    // chain() lists every phrase from the outermost to the root, and report() numbers only the
    // causes after the first.
    EXPECT_EQ(error.chain(), (std::vector<std::string>{"connect to the local Korvex control plane", "error sending request",
                                                       "connection refused"}));
    EXPECT_EQ(error.report(), "Error: connect to the local Korvex control plane\n"
                              "\n"
                              "Caused by:\n"
                              "    0: error sending request\n"
                              "    1: connection refused\n");
}

TEST(ErrorReport, MultiLineCausesContinueAtTheirIndent)
{
    // Continuation lines of a cause line up under its first letter: four spaces when there is no
    // number, and seven under "0: ".
    EXPECT_EQ(Error("first\nsecond").context("outer").report(), "Error: outer\n\nCaused by:\n    first\n    second\n");
    EXPECT_EQ(Error("root").context("a\nb").context("outer").report(),
              "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: root\n");
}

TEST(ErrorReport, ElevenCausesKeepTheNumberColumnRightAligned)
{
    // The loop wraps "c10" in c9 down to c0 and then in "outer", which gives eleven causes
    // numbered 0 to 10; "9:" takes one more leading space so that it lines up with "10:".
    Error error("c10");
    for (int i = 9; i >= 0; --i) {
        std::string phrase = "c";
        phrase += std::to_string(i);
        error = std::move(error).context(phrase);
    }
    error = std::move(error).context("outer");
    const std::string report = error.report();
    EXPECT_NE(report.find("\n    9: c9\n   10: c10\n"), std::string::npos) << report;
}

TEST(ErrorContext, WithContextWrapsFailuresAndPassesSuccesses)
{
    // A failed Result gets "outer" put above its chain, while a value, and a successful
    // Result<void>, come back unchanged.
    const Result<int> failed = with_context(Result<int>(fail("inner")), "outer");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{"outer", "inner"}));
    EXPECT_EQ(with_context(Result<int>(7), "outer"), Result<int>(7));
    EXPECT_TRUE(with_context(Result<void>(), "outer"));
}

TEST(QuoteText, EscapesWhatCouldBreakTheMessage)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain caf\xC3\xA9", "\"plain caf\xC3\xA9\""},
        {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("\0\x1B\x7F", 3), R"("\u{0}\u{1b}\u{7f}")"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(quote_text(text), expected);
    }
}

} // namespace
} // namespace korvex
