/*
 * Checks Url against the web-platform-tests data files: each urltestdata.json case is parsed,
 * alone or against its base, and every component the case lists is compared, while
 * setters_tests.json drives five setters on a parsed href. Cases listed as known differences must
 * still differ, and the printed counts must add up to the total. Further tests pin down the exact
 * error messages of parse failures and refused setter calls, the effect of call order on ports,
 * and the replacement of invalid UTF-8.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvex {
namespace {

using nlohmann::json;

// The web-platform-tests URL data, kept in the repository (tests/data/wpt-url, with its licence).
const std::filesystem::path wpt_dir = KORVEX_TEST_DATA_DIR "/wpt-url";

// Cases where libidn2 (IDNA2008 with the UTS #46 mapping) answers differently from the Standard's
// UTS #46 ToASCII. Each is asserted still to differ, so the list cannot go stale. Every other case,
// setters included, must pass.
struct KnownDifference {
    std::string key; // parse: input followed by " against " and the base when there is one
    std::string reason;
};
// Keys are matched exactly against the key each case builds, so an entry must repeat the input,
// and " against " and the base when there is one, byte for byte.
const std::vector<KnownDifference> known_parse_differences = {
    {"ftp://%e2%98%83", "U+2603 SNOWMAN is valid in UTS #46 but DISALLOWED in IDNA2008, which libidn2 always enforces"},
    {"https://%e2%98%83", "U+2603 SNOWMAN is valid in UTS #46 but DISALLOWED in IDNA2008, which libidn2 always enforces"},
};

bool is_known(const std::vector<KnownDifference>& list, const std::string& key)
{
    return std::ranges::any_of(list, [&](const KnownDifference& d) { return d.key == key; });
}

// Throws runtime_error when the file cannot be opened, so a missing data folder ends the test with
// an error rather than with zero cases.
json load(const char* name)
{
    const std::filesystem::path path = wpt_dir / name;
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return json::parse(in);
}

// The components a data case lists, compared with the parsed URL; empty when all match.
std::string compare_components(const Url& url, const json& expected)
{
    // Only the names that the expected object contains are compared, so a case listing just href
    // and protocol checks just those two.
    const std::pair<const char*, std::string> actual[] = {
        {"href", url.href()},         {"origin", url.origin()}, {"protocol", url.protocol()}, {"username", url.username()},
        {"password", url.password()}, {"host", url.host()},     {"hostname", url.hostname()}, {"port", url.port()},
        {"pathname", url.pathname()}, {"search", url.search()}, {"hash", url.hash()},
    };
    // Each mismatch goes on its own indented line, so one case can report several components at
    // once.
    std::string differences;
    for (const auto& [name, value] : actual) {
        if (expected.contains(name) && expected[name].get<std::string>() != value) {
            differences +=
                std::string("\n  ") + name + ": got \"" + value + "\", want \"" + expected[name].get<std::string>() + "\"";
        }
    }
    return differences;
}

TEST(WptUrl, ParsesEveryCaseOfUrlTestData)
{
    int passed = 0;
    int known = 0;
    int total = 0;
    // The file is one array in which plain strings are comments and objects are cases.
    for (const json& test : load("urltestdata.json")) {
        if (!test.is_object()) {
            continue; // a comment
        }
        ++total;
        const auto input = test["input"].get<std::string>();
        const bool has_base = !test["base"].is_null();
        const std::string key = has_base ? input + " against " + test["base"].get<std::string>() : input;

        // Starts as a failure so that a base that does not parse leaves this error in place: a
        // case that must fail then counts as passing, and any other case reports this message.
        Result<Url> url = fail("base URL did not parse");
        if (!has_base) {
            url = Url::parse(input);
        } else if (const auto base = Url::parse(test["base"].get<std::string>())) {
            url = Url::parse(input, *base);
        }

        std::string problem;
        // A missing "failure" key means the case must parse.
        if (test.value("failure", false)) {
            if (url) {
                problem = "\n  parsed as \"" + url->href() + "\" but must fail";
            }
        } else if (!url) {
            problem = "\n  failed with \"" + url.error().message() + "\"";
        } else {
            problem = compare_components(*url, test);
        }

        // Checked before the outcome, so a listed case must still show a problem; once it passes,
        // the expectation below reports the stale entry.
        if (is_known(known_parse_differences, key)) {
            ++known;
            EXPECT_FALSE(problem.empty()) << "listed as a known difference but passes: " << key;
        } else if (problem.empty()) {
            ++passed;
        } else {
            ADD_FAILURE() << "case \"" << key << "\":" << problem;
        }
    }
    std::printf("urltestdata.json: %d of %d cases pass, %d known differences\n", passed, total, known);
    // Any case reported by ADD_FAILURE is missing from both counts, so this also fails whenever
    // one did.
    EXPECT_EQ(passed + known, total);
}

TEST(WptUrl, SettersFollowSettersTests)
{
    const json data = load("setters_tests.json");
    int passed = 0;
    int total = 0;
    // Each name is both a section of setters_tests.json and the setter called for it below.
    for (const char* setter : {"protocol", "port", "pathname", "search", "hash"}) {
        for (const json& test : data[setter]) {
            ++total;
            const auto href = test["href"].get<std::string>();
            const auto value = test["new_value"].get<std::string>();
            const std::string key = std::string(setter) + " \"" + value + "\" on " + href;

            auto url = Url::parse(href);
            // A case whose href does not parse stops the whole test, since the setter cannot be
            // tried.
            ASSERT_TRUE(url) << key << ": " << url.error().message();
            const std::string name = setter;
            // Refusals are not checked here: a refused change is judged by the expected
            // components, which then equal the untouched URL.
            if (name == "protocol") {
                (void)url->set_protocol(value);
            } else if (name == "port") {
                (void)url->set_port(value);
            } else if (name == "pathname") {
                (void)url->set_pathname(value);
            } else if (name == "search") {
                url->set_search(value);
            } else {
                url->set_hash(value);
            }
            const std::string problem = compare_components(*url, test["expected"]);
            if (problem.empty()) {
                ++passed;
            } else {
                ADD_FAILURE() << "case " << key << ":" << problem;
            }
        }
    }
    std::printf("setters_tests.json: %d of %d cases pass\n", passed, total);
    EXPECT_EQ(passed, total);
}

// ---- what the data files do not show: our error values and the setters' refusals ----

TEST(Url, FailuresNameTheirCause)
{
    // Each input with the exact message its parse error must carry.
    const std::pair<const char*, const char*> cases[] = {
        {"/relative/path", "relative URL without a base"},
        {"127.0.0.1:8765", "relative URL without a base"},
        {"http://host:99999/", "port number out of range"},
        {"http://host:12ab/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://0x100000000/", "invalid IPv4 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://ex%25ample/", "invalid character in host"},
        {"foo://ex ample/", "invalid character in host"},
        {"http://user@/", "missing host"},
        {"http://", "missing host"},
        {"http://%CC%81a/", "invalid international domain name"}, // a label may not start with a combining mark
        {"http://%C2%AD/", "empty host"},
    };
    for (const auto& [input, message] : cases) {
        const auto url = Url::parse(input);
        // url->href() is evaluated only when the parse unexpectedly succeeded.
        ASSERT_FALSE(url) << input << " parsed as " << url->href();
        EXPECT_EQ(url.error().message(), message) << input;
    }
    // A mailto URL has an opaque path, so no relative input can be resolved against it.
    const auto base = Url::parse("mailto:someone@example.org");
    ASSERT_TRUE(base);
    const auto relative = Url::parse("x", *base);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().message(), "relative URL against a base URL with an opaque path");
}

TEST(Url, RefusedChangesAreErrorsAndLeaveTheUrlAlone)
{
    struct Case {
        const char* href;
        // A pointer to a member function, so only setters that take a string_view and return
        // Result<void> fit the table.
        Result<void> (Url::*setter)(std::string_view);
        const char* value;
        const char* message;
    };
    const Case cases[] = {
        {"foo://localhost:1/", &Url::set_protocol, "http", "cannot change a non-special scheme to a special one"},
        {"http://localhost/", &Url::set_protocol, "foo", "cannot change a special scheme to a non-special one"},
        {"http://u@localhost/", &Url::set_protocol, "file", "a URL with credentials or a port cannot become a file URL"},
        {"file:///x", &Url::set_protocol, "http", "a file URL without host cannot change its scheme"},
        {"http://localhost/", &Url::set_protocol, "1x", "invalid scheme"},
        {"file://host/x", &Url::set_port, "1", "URL cannot have a port"},
        {"foo:opaque", &Url::set_port, "1", "URL cannot have a port"},
        {"http://localhost:1/", &Url::set_port, "65536", "port number out of range"},
        {"http://localhost:1/", &Url::set_port, "x", "invalid port number"},
        {"foo:opaque", &Url::set_pathname, "/x", "URL has an opaque path"},
    };
    for (const Case& c : cases) {
        auto url = Url::parse(c.href);
        ASSERT_TRUE(url) << c.href;
        // A copy taken before the call, compared afterwards to prove the refusal changed nothing.
        const Url before = *url;
        const auto result = ((*url).*c.setter)(c.value);
        ASSERT_FALSE(result) << c.href << " took " << c.value;
        EXPECT_EQ(result.error().message(), c.message) << c.href;
        EXPECT_EQ(*url, before) << c.href;
    }
}

TEST(Url, PortSetterAndSchemeChangeTogetherKeepThePortAddressed)
{
    // The order matters: a port equal to the current scheme's default is dropped at once.
    auto url = Url::parse("http://user:pw@127.0.0.1:79/api/x?y=1#z");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port_number(), 79);
    ASSERT_TRUE(url->set_protocol("https"));
    // 80 is not https's default, so it is kept; set while the scheme was still http it would have
    // matched http's default, been dropped at once, and been lost on the switch.
    ASSERT_TRUE(url->set_port("80"));
    // An empty path on a special URL serialises as "/", hence the trailing slash below.
    ASSERT_TRUE(url->set_pathname(""));
    url->set_search("");
    url->set_hash("");
    EXPECT_EQ(url->href(), "https://user:pw@127.0.0.1:80/");

    // 443 is https's default, so the port is cleared rather than stored.
    ASSERT_TRUE(url->set_port("443"));
    EXPECT_EQ(url->port_number(), std::nullopt);
    EXPECT_EQ(url->href(), "https://user:pw@127.0.0.1/");
    // With no port stored, switching back to http has nothing to drop or keep.
    ASSERT_TRUE(url->set_protocol("http"));
    EXPECT_EQ(url->href(), "http://user:pw@127.0.0.1/");

    // A relative path replaces the whole path of a special URL.
    auto base = Url::parse("http://127.0.0.1:8765/prefix/x?q#f");
    ASSERT_TRUE(base);
    // The path gains a leading slash and replaces /prefix/x whole.
    ASSERT_TRUE(base->set_pathname("api/mobile/connection-code"));
    base->set_search("");
    base->set_hash("");
    EXPECT_EQ(base->href(), "http://127.0.0.1:8765/api/mobile/connection-code");
}

TEST(Url, DefaultPortsOfSpecialSchemes)
{
    EXPECT_EQ(default_port("http"), 80);
    EXPECT_EQ(default_port("ws"), 80);
    EXPECT_EQ(default_port("https"), 443);
    EXPECT_EQ(default_port("wss"), 443);
    EXPECT_EQ(default_port("ftp"), 21);
    // Only special schemes other than file have a default port.
    EXPECT_EQ(default_port("file"), std::nullopt);
    EXPECT_EQ(default_port("foo"), std::nullopt);
}

TEST(Url, InvalidUtf8IsReadAsReplacementCharacters)
{
    const auto url = Url::parse("http://h/\xff?\xfe#\xfd");
    ASSERT_TRUE(url);
    // Each of the three invalid bytes becomes U+FFFD, whose UTF-8 bytes EF BF BD are then
    // percent-encoded in the path, query and fragment alike.
    EXPECT_EQ(url->href(), "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
}

} // namespace
} // namespace korvex
