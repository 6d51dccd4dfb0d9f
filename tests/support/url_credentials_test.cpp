#include "support/url_credentials.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/url.hpp"

namespace korvex {
namespace {

TEST(UrlWithoutCredentials, DropsUserAndPasswordWhereverTheParserFindsThem)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:pass@127.0.0.1:8765/desktop/snapshot?profile=menu", "http://127.0.0.1:8765/desktop/snapshot?profile=menu"},
        {"https://user@host/", "https://host/"},
        {"http://:secret@host", "http://host"},
        {"http://a@b@host/p@q", "http://host/p@q"},
        {"http://u:p@[::1]:80/", "http://[::1]:80/"},
        {"HTTP:\\\\u:p@host\\x", "HTTP:\\\\host\\x"},
        {"http:u:p@host/", "http:host/"},
        {" ws://u:p@host", " ws://host"},
        {"foo://u:p@host/x", "foo://host/x"},
        {"ht\ntp://u\t:p@host/\n", "http://host/"},
        // A tab inside a UTF-8 sequence does not mend it: the parser sees two invalid ones.
        {"http://u:p@h\xd0\t\xb9/", "http://h\xef\xbf\xbd\xef\xbf\xbd/"},
        // Nothing to drop: no credentials, an "@" outside the authority, no authority, no URL.
        {"http://host/path?x=u:p@y#f@g", "http://host/path?x=u:p@y#f@g"},
        {"http://host#u:p@x", "http://host#u:p@x"},
        {"foo:\\u:p@host", "foo:\\u:p@host"},
        {"mailto:user@example.com", "mailto:user@example.com"},
        {"localhost:8765", "localhost:8765"},
        {"user:pass@host", "user:pass@host"},
        {"/relative@x", "/relative@x"},
        {" \x01 ", " \x01 "},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(url_without_credentials(text), shown) << text;
    }
}

// A backslash ends the authority of a special URL and a file URL's host; in other schemes it is
// just a character. The shown text must parse to the same URL less its credentials.
TEST(UrlWithoutCredentials, AuthorityEndingAtABackslashAsTheParserReadsIt)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://u:p@h\\a@b", "http://h\\a@b"},
        {"https:\\\\u@h\\p:q@r", "https:\\\\h\\p:q@r"},
        {"ws://h\\u:p@x", "ws://h\\u:p@x"},
        {"http://h\\@x", "http://h\\@x"},
        {"file://\\a@b", "file://\\a@b"},
        {"file://h\\u:p@x", "file://h\\u:p@x"},
        {"FILE:\\\\h\\u@x", "FILE:\\\\h\\u@x"},
        {"file:///\\u@h", "file:///\\u@h"},
        {"file://\\%4\xff\"6C\xff\xffO0\x01<\x19@", "file://\\%4\xff\"6C\xff\xffO0\x01<\x19@"},
        {"foo://\\u@h", "foo://h"},
        {"foo://u@h\\p@q/x", "foo://q/x"},
        {"foo://h\\u:p@x/y", "foo://x/y"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(url_without_credentials(text), shown) << text;
        const auto url = Url::parse(text);
        const auto bare = Url::parse(url_without_credentials(text));
        ASSERT_TRUE(url) << text;
        ASSERT_TRUE(bare) << text;
        EXPECT_EQ(bare->username(), "") << text;
        EXPECT_EQ(bare->password(), "") << text;
        EXPECT_EQ(bare->protocol(), url->protocol()) << text;
        EXPECT_EQ(bare->host(), url->host()) << text;
        EXPECT_EQ(bare->pathname(), url->pathname()) << text;
        EXPECT_EQ(bare->search(), url->search()) << text;
        EXPECT_EQ(bare->hash(), url->hash()) << text;
    }
}

TEST(UrlWithoutCredentials, InAFreeText)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Unsupported proxy scheme for 'foo://user:secret@127.0.0.1:1'", "Unsupported proxy scheme for 'foo://127.0.0.1:1'"},
        {"from http://a:b@x/p@q to https://c@y?d@e, done", "from http://x/p@q to https://y?d@e, done"},
        {"Unsupported proxy syntax in 'http://user:secret@[::1'", "Unsupported proxy syntax in 'http://[::1'"},
        {"no URL here: user@host", "no URL here: user@host"},
        {"ends at ://", "ends at ://"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(text_without_url_credentials(text), shown) << text;
    }
}

} // namespace
} // namespace korvex
