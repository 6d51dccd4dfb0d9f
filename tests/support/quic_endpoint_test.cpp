// The QUIC client endpoint and its TLS configuration.

#include "support/quic_endpoint.hpp"

#include "common/background_runtime.hpp"
#include "common/h3_request_samples.hpp"
#include "support/h3_connection.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvex {
namespace {

using testing::BackgroundRuntime;
using testing::QUIC_TLS_PRIORITY;
using testing::request_headers;

TEST(QuicClientEndpoint, BindsWhereAskedOrSaysWhyNot)
{
    BackgroundRuntime runtime;
    auto bound = QuicClientEndpoint::bind(runtime.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(bound.has_value());
    EXPECT_TRUE((*bound)->local_address().starts_with("127.0.0.1:"));
    const std::string taken = (*bound)->local_address().substr(10);
    auto again = QuicClientEndpoint::bind(runtime.executor(), "127.0.0.1", static_cast<std::uint16_t>(std::stoi(taken)));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "Address already in use (os error 98)");
    // A connection through an endpoint without configuration fails instead of connecting.
    H3Connection connection(*bound, "127.0.0.1", 443, "localhost");
    auto opened = runtime.await(connection.open_request(request_headers(443)));
    ASSERT_FALSE(opened.has_value());
}

TEST(QuicTlsClientConfig, RefusesAnUnusablePriorityAndChecksTheInitialSuite)
{
    // An unknown keyword makes create fail.
    EXPECT_FALSE(QuicTlsClientConfig::create("NORMAL:+NO-SUCH-THING", {"h3"}, nullptr).has_value());
    // A priority whose only cipher is AES-256-GCM still yields a config, but
    // check_quic_initial_suite refuses it, while QUIC_TLS_PRIORITY passes.
    auto without_aes128 =
        QuicTlsClientConfig::create("NONE:+VERS-TLS1.3:+AES-256-GCM:+AEAD:+SIGN-ALL:+GROUP-ALL:+CTYPE-X509", {"h3"}, nullptr);
    ASSERT_TRUE(without_aes128.has_value()) << without_aes128.error().report();
    EXPECT_FALSE((*without_aes128)->check_quic_initial_suite().has_value());
    auto normal = QuicTlsClientConfig::create(QUIC_TLS_PRIORITY, {"h3"}, nullptr);
    ASSERT_TRUE(normal.has_value());
    EXPECT_TRUE((*normal)->check_quic_initial_suite().has_value());
    // For the NORMAL priority, tls_signature_algorithms must return a non-empty list.
    auto algorithms = tls_signature_algorithms("NORMAL");
    ASSERT_TRUE(algorithms.has_value());
    EXPECT_FALSE(algorithms->empty());
}

} // namespace
} // namespace korvex
