#include "realtime/endpoints.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

using std::nullopt;

struct DeriveCase {
    std::string base_url;
    std::string h2; // the URL, or the error's outermost phrase
    std::string h3;
};

std::string derived_or_error(const std::string& base_url, SessionTransportKind kind)
{
    Result<std::string> url = derive_grpc_endpoint_url(base_url, kind);
    return url ? *url : "error: " + url.error().message();
}

TEST(DeriveGrpcEndpointUrl, PortPlusOneWithTheTransportsScheme)
{
    const std::vector<DeriveCase> cases = {
        {"http://127.0.0.1:8765", "http://127.0.0.1:8766/", "https://127.0.0.1:8766/"},
        {"http://localhost", "http://localhost:81/", "https://localhost:81/"},
        {"https://localhost", "http://localhost:444/", "https://localhost:444/"},
        {"http://127.0.0.1:8765/api/x?y=1#z", "http://127.0.0.1:8766/", "https://127.0.0.1:8766/"},
        {"http://127.0.0.1:79", "http://127.0.0.1/", "https://127.0.0.1:80/"},
        {"https://127.0.0.1:442", "http://127.0.0.1:443/", "https://127.0.0.1/"},
        {"http://user:pa%20ss@127.0.0.1:8765/p", "http://user:pa%20ss@127.0.0.1:8766/", "https://user:pa%20ss@127.0.0.1:8766/"},
        {"ws://[::1]:9000", "http://[::1]:9001/", "https://[::1]:9001/"},
        {"http://127.0.0.1:80", "http://127.0.0.1:81/", "https://127.0.0.1:81/"},
        {"http://127.0.0.1:65534", "http://127.0.0.1:65535/", "https://127.0.0.1:65535/"},
        {"http://127.0.0.1:65535", "error: control-plane port is too high to derive gRPC port",
         "error: control-plane port is too high to derive gRPC port"},
        {"foo://localhost", "error: control-plane base URL has no port", "error: control-plane base URL has no port"},
        {"file:///tmp/x", "error: control-plane base URL has no port", "error: control-plane base URL has no port"},
        {"foo://localhost:1", "error: invalid derived H2 gRPC scheme", "error: invalid derived H3 gRPC scheme"},
        {"not a url", "error: parse control-plane base URL", "error: parse control-plane base URL"},
        {"127.0.0.1:8765", "error: parse control-plane base URL", "error: parse control-plane base URL"},
    };
    for (const DeriveCase& row : cases) {
        EXPECT_EQ(derived_or_error(row.base_url, SessionTransportKind::H2), row.h2) << row.base_url;
        EXPECT_EQ(derived_or_error(row.base_url, SessionTransportKind::H3), row.h3) << row.base_url;
    }
}

TEST(DeriveGrpcEndpointUrl, ParseFailureKeepsTheParsersError)
{
    Result<std::string> url = derive_grpc_endpoint_url("::", SessionTransportKind::H2);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), "parse control-plane base URL");
    EXPECT_EQ(url.error().chain().size(), 2u);
}

TEST(SessionEndpoints, H3OnlyWithAPinThatIsNotBlank)
{
    const std::string base = "http://127.0.0.1:8765/x";
    const SessionEndpoint h2{.transport = SessionTransportKind::H2,
                             .grpc_url = "http://127.0.0.1:8766/",
                             .base_url = base,
                             .certificate_pin = nullopt};
    const auto h3 = [&](std::string pin) {
        return SessionEndpoint{.transport = SessionTransportKind::H3,
                               .grpc_url = "https://127.0.0.1:8766/",
                               .base_url = base,
                               .certificate_pin = std::move(pin)};
    };
    const std::vector<std::pair<std::optional<std::string>, std::vector<SessionEndpoint>>> cases = {
        {nullopt, {h2}},
        {"", {h2}},
        {" \t\n\u3000", {h2}},
        {"sha256:ab", {h3("sha256:ab"), h2}},
        {"  sha256:ab \n", {h3("  sha256:ab \n"), h2}},
    };
    for (const auto& [pin, expected] : cases) {
        Result<std::vector<SessionEndpoint>> endpoints = session_endpoints(base, pin);
        ASSERT_TRUE(endpoints) << pin.value_or("<none>");
        EXPECT_EQ(*endpoints, expected) << pin.value_or("<none>");
    }
}

TEST(SessionEndpoints, DerivationFailureEndsTheCall)
{
    for (const std::optional<std::string>& pin : {std::optional<std::string>("sha256:ab"), std::optional<std::string>()}) {
        Result<std::vector<SessionEndpoint>> endpoints = session_endpoints("no url", pin);
        ASSERT_FALSE(endpoints);
        EXPECT_EQ(endpoints.error().message(), "parse control-plane base URL");
        endpoints = session_endpoints("http://127.0.0.1:65535", pin);
        ASSERT_FALSE(endpoints);
        EXPECT_EQ(endpoints.error().message(), "control-plane port is too high to derive gRPC port");
    }
}

} // namespace
} // namespace korvex
