// The HTTP/3 pairing token: its strict reading, the authorization value made of it, and its fetch
// from a local HTTP server.

#include "realtime/transport/h3_pairing_token.hpp"

#include "common/background_runtime.hpp"
#include "common/http_test_server.hpp"
#include "common/pairing_token_samples.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

using testing::BackgroundRuntime;
using testing::chain_text;
using testing::HttpTestResponse;
using testing::HttpTestServer;
using testing::json_reply;
using testing::PAIRING_TOKEN_PATH;
using testing::WithoutProxies;

// Tests the pairing-token module. read_local_connection_code_response must accept the object and
// the two-element array forms and refuse any other input with a specific message fragment.
// local_h3_authorization must join id and token as "Bearer id.token" and refuse bytes that header
// metadata cannot carry, without echoing them. fetch_pairing_token must GET PAIRING_TOKEN_PATH
// from an HttpTestServer and report the failed step as its outer message. The fetch tests run
// under WithoutProxies, and none of their error chains may contain the token text.
TEST(LocalConnectionCodeResponse, ReadsBothFormsStrictly)
{
    struct Case {
        std::string json;
        std::optional<std::pair<std::string, std::string>> read;
        std::string error_part;
    };
    // Field order, unknown fields (even nested ones) and surrounding whitespace are accepted.
    // Missing or duplicate fields, wrong array lengths, a non-string field and trailing bytes are
    // refused. error_part is matched as a substring, so only its key phrase is fixed.
    const std::vector<Case> cases = {
        {R"({"pairingTokenId":"id-1","pairingToken":"tok"})", std::pair{"id-1", "tok"}, ""},
        {R"( {"pairingToken":"tok","other":[1,{"x":null}],"pairingTokenId":"id-1"} )", std::pair{"id-1", "tok"}, ""},
        {R"(["id-1","tok"])", std::pair{"id-1", "tok"}, ""},
        {R"({"pairingToken":"tok"})", std::nullopt, "missing field `pairingTokenId`"},
        {R"({"pairingTokenId":"id-1"})", std::nullopt, "missing field `pairingToken`"},
        {R"({"pairingTokenId":"a","pairingToken":"b","pairingTokenId":"c"})", std::nullopt, "duplicate field `pairingTokenId`"},
        {R"(["id-1"])", std::nullopt, "expected struct LocalConnectionCodeResponse with 2 elements"},
        {R"(["id-1","tok","more"])", std::nullopt, "invalid length"},
        {R"(42)", std::nullopt, "expected struct LocalConnectionCodeResponse"},
        {R"({"pairingTokenId":1,"pairingToken":"tok"})", std::nullopt, "expected a string"},
        {R"({"pairingTokenId":"id-1","pairingToken":"tok"} x)", std::nullopt, "syntax error"},
    };
    for (const auto& c : cases) {
        auto read = read_local_connection_code_response(c.json);
        if (c.read) {
            ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().report();
            EXPECT_EQ(read->pairing_token_id, c.read->first);
            EXPECT_EQ(read->pairing_token, c.read->second);
        } else {
            ASSERT_FALSE(read.has_value()) << c.json;
            EXPECT_NE(read.error().message().find(c.error_part), std::string::npos) << read.error().message();
        }
    }
}

TEST(LocalH3Authorization, IsBearerIdDotTokenOfValidMetadataBytesOnly)
{
    // Spaces, a tab and the UTF-8 bytes of a non-ASCII letter pass through untrimmed; id and token
    // are joined by a single dot.
    auto value = local_h3_authorization({"id 1", " t\tok\xC3\xA9 "});
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "Bearer id 1. t\tok\xC3\xA9 ");
    // Line feed, carriage return, NUL and DEL are refused; the NUL string is built with an
    // explicit length of 6 so the embedded zero is kept.
    for (const std::string& bad : std::vector<std::string>{"to\nken", "to\rken", std::string("to\0ken", 6), "to\x7f"}) {
        auto refused = local_h3_authorization({"id", bad});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "build local H3 authorization metadata");
        // "ken" is the tail of three of the bad tokens, so finding it in the report would mean the
        // refused value leaked.
        EXPECT_EQ(refused.error().report().find("ken"), std::string::npos) << refused.error().report();
    }
}

TEST(FetchPairingToken, AsksTheConnectionCodePathOfTheBaseUrl)
{
    // Proxies are set aside so the fetch goes straight to the local test server.
    WithoutProxies no_proxies;
    HttpTestServer server;
    server.respond(std::string(PAIRING_TOKEN_PATH), json_reply(R"({"pairingTokenId":"id-1","pairingToken":"tok"})"));
    BackgroundRuntime runtime;
    // The base URL's path, query and fragment are all dropped: the one request below targets
    // exactly PAIRING_TOKEN_PATH.
    auto token = runtime.await(fetch_pairing_token(server.url("/some/base/?q=1#frag")));
    ASSERT_TRUE(token.has_value()) << token.error().report();
    EXPECT_EQ(token->pairing_token_id, "id-1");
    EXPECT_EQ(token->pairing_token, "tok");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, PAIRING_TOKEN_PATH);
    EXPECT_EQ(server.requests()[0].body, "");
}

TEST(FetchPairingToken, FailsWithTheStepThatFailedAndNeverShowsTheToken)
{
    WithoutProxies no_proxies;
    BackgroundRuntime runtime;
    struct Case {
        HttpTestResponse response;
        std::string outer;
    };
    HttpTestResponse slow = json_reply(R"({"pairingTokenId":"id-1","pairingToken":"secret-token"})");
    // This row expects the time-out, so the fetch's head limit must be shorter than this 1.5 s
    // delay.
    slow.head_delay = std::chrono::milliseconds(1500);
    // A body that stalls after its head (far beyond any limit of the fetch).
    HttpTestResponse stalled = json_reply(R"({"pairingTokenId":"id-1","pairingToken":"secret-token"})");
    // The expected outcome is the decode step, not a time-out, so a body that never finishes
    // surfaces as a failed decode.
    stalled.body_delay = std::chrono::minutes(10);
    // Non-2xx statuses fail at the request step. A missing field, a duplicate field, a raw line
    // feed inside a JSON string and a bare string all fail at decode.
    const std::vector<Case> cases = {
        {json_reply("not found", 404), "local H3 pairing token request failed"},
        {json_reply("", 500), "local H3 pairing token request failed"},
        {json_reply(R"({"pairingToken":"secret-token"})"), "decode local H3 pairing token"},
        {json_reply(R"({"pairingTokenId":"id","pairingToken":"secret-token","pairingToken":"secret-token"})"),
         "decode local H3 pairing token"},
        {json_reply("{\"pairingTokenId\":\"id\",\"pairingToken\":\"secret-\ntoken\"}"), "decode local H3 pairing token"},
        {json_reply(R"("secret-token")"), "decode local H3 pairing token"},
        {slow, "local H3 pairing token request timed out"},
        {stalled, "decode local H3 pairing token"},
    };
    for (const auto& c : cases) {
        // A fresh server for each row, so no reply carries over between rows.
        HttpTestServer server;
        server.respond(std::string(PAIRING_TOKEN_PATH), c.response);
        auto token = runtime.await(fetch_pairing_token(server.url()));
        ASSERT_FALSE(token.has_value()) << c.outer;
        EXPECT_EQ(token.error().message(), c.outer) << token.error().report();
        // Every failing body holds "secret", so its absence across the whole chain shows the token
        // text is never echoed.
        EXPECT_EQ(chain_text(token.error()).find("secret"), std::string::npos) << token.error().report();
    }

    std::string closed_url;
    {
        // The server is destroyed at the end of this scope, so the fetch finds its port closed and
        // fails at the request step.
        HttpTestServer gone;
        closed_url = gone.url();
    }
    auto refused = runtime.await(fetch_pairing_token(closed_url));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "request local H3 pairing token");

    // Without a scheme the base URL does not parse, and the fetch fails before any request.
    auto unparsable = runtime.await(fetch_pairing_token("127.0.0.1:8765"));
    ASSERT_FALSE(unparsable.has_value());
    EXPECT_EQ(unparsable.error().message(), "parse local HTTP base URL");
}

} // namespace
} // namespace korvex
