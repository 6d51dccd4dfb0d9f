// The pinned HTTP/3 client endpoint: pin normalisation, the verifier, and handshakes against
// quic-go's HTTP/3 server.

#include "common/background_runtime.hpp"
#include "common/h3_test_peer.hpp"
#include "common/test_certificate.hpp"
#include "common/test_support.hpp"
#include "realtime/transport/h3_endpoint.hpp"
#include "support/h3_connection.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

namespace asio = boost::asio;
using testing::BackgroundRuntime;
using testing::H3TestPeer;
using testing::make_test_certificate;
using testing::TempDir;

// Tests that certificate pins are normalised to 64 lowercase hex digits or refused with one fixed
// message, and that the pinned verifier accepts a DER certificate only by its digest. They also
// check that build_pinned_h3_endpoint refuses a bad pin before binding anything, and otherwise
// binds an IPv4 loopback socket that offers ALPN h3. The last test runs real handshakes against an
// H3TestPeer: each row serves one certificate and pins either that one or a fresh one. It then
// connects through H3Connection and reads the peer's record lines for SNI, ALPN and any request.
const std::string DIGITS = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The uppercase twin of DIGITS; its row expects DIGITS back, so normalisation must fold hex to
// lowercase.
const std::string UPPER = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
// The whole chain of a refused pin must equal this one message, so no caller-side context may be
// wrapped around it here.
constexpr std::string_view PIN_ERROR = "H3 certificate pin must be sha256-prefixed or raw 64-character hex";

TEST(H3CertificatePin, NormalisesOrRefuses)
{
    struct Case {
        std::string pin;
        // The expected normalised digits, or nullopt for a pin that must be refused.
        std::optional<std::string> digits;
    };
    // Accepted rows show the prefix is optional and that ASCII and Unicode whitespace around the
    // pin (no-break space, em space, CRLF) is trimmed; refused rows show a space after the colon,
    // an uppercase prefix, 63 or 65 digits and a non-hex character are not. For example, "sha256:"
    // + DIGITS.substr(1) + "g" has the full 64 characters, but the last one is not hex.
    const std::vector<Case> cases = {
        {"sha256:" + DIGITS, DIGITS},
        {"sha256:" + UPPER, DIGITS},
        {DIGITS, DIGITS},
        {"  sha256:" + DIGITS + " ", DIGITS},
        {"sha256:" + DIGITS + "\n", DIGITS},
        {"\u00a0\u2003" + DIGITS + "\r\n", DIGITS},
        {"sha256: " + DIGITS, std::nullopt},
        {"SHA256:" + DIGITS, std::nullopt},
        {"sha256:" + DIGITS.substr(1), std::nullopt},
        {"sha256:" + DIGITS + "0", std::nullopt},
        {"sha256:" + DIGITS.substr(1) + "g", std::nullopt},
        {"sha256:", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto normalised = normalize_h3_certificate_pin(c.pin);
        if (c.digits) {
            ASSERT_TRUE(normalised.has_value()) << c.pin;
            EXPECT_EQ(*normalised, *c.digits) << c.pin;
        } else {
            ASSERT_FALSE(normalised.has_value()) << c.pin;
            EXPECT_EQ(normalised.error().chain(), std::vector<std::string>{std::string(PIN_ERROR)}) << c.pin;
        }
    }
}

TEST(PinnedH3CertificateVerifier, ComparesTheDigestOnlyAndDescribesItself)
{
    // Both certificates carry the same name, so the verifier must tell them apart by their DER
    // bytes alone.
    const auto certificate = make_test_certificate("localhost");
    const auto other = make_test_certificate("localhost");
    // substr(7) drops the seven-character "sha256:" prefix that pin() carries, so the verifier
    // takes bare digits; the second argument is the supported scheme list that describe() prints
    // in this order.
    const PinnedH3CertificateVerifier verifier(certificate.pin().substr(7), {"ECDSA-SECP256R1-SHA256", "RSA-PSS-SHA256"});
    // Views the string's storage as unsigned bytes without copying; the span is valid only while
    // that string lives.
    const auto bytes = [](const std::string& der) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(der.data()), der.size());
    };
    EXPECT_TRUE(verifier.check_server_certificate(bytes(certificate.der)));
    EXPECT_FALSE(verifier.check_server_certificate(bytes(other.der)));
    EXPECT_FALSE(verifier.check_server_certificate(bytes("")));
    EXPECT_EQ(verifier.describe(), "PinnedH3CertificateVerifier { certificate_sha256: \"" + certificate.pin().substr(7) +
                                       "\", supported: [ECDSA-SECP256R1-SHA256, RSA-PSS-SHA256] }");
    // signature_schemes() offers exactly the supported list given at construction.
    EXPECT_EQ(verifier.signature_schemes(), verifier.supported());
    EXPECT_FALSE(verifier.requires_raw_public_keys());
}

TEST(BuildPinnedH3Endpoint, RefusesABadPinWithoutASocket)
{
    BackgroundRuntime runtime;
    // A 63-digit pin must be refused before any socket exists; message() is the outermost entry,
    // here the bare pin error.
    auto endpoint = build_pinned_h3_endpoint(runtime.executor(), "sha256:" + DIGITS.substr(1));
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().message(), PIN_ERROR);
}

TEST(BuildPinnedH3Endpoint, BindsAnIpv4LoopbackSocketOnAPortOfTheSystem)
{
    BackgroundRuntime runtime;
    auto endpoint = build_pinned_h3_endpoint(runtime.executor(), "sha256:" + DIGITS);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().report();
    EXPECT_TRUE((*endpoint)->local_address().starts_with("127.0.0.1:"));
    EXPECT_NE((*endpoint)->local_address(), "127.0.0.1:0");
    EXPECT_EQ((*endpoint)->tls().alpn(), std::vector<std::string>{"h3"});
}

// The pinned certificate is accepted whatever name it carries and after it has expired; any other
// certificate is refused during the handshake, before a request goes out.
TEST(BuildPinnedH3Endpoint, TrustsThePinAlone)
{
    TempDir dir;
    BackgroundRuntime runtime;
    struct Case {
        std::string name;
        bool expired;
        bool pinned;
    };
    const std::vector<Case> cases = {
        {"localhost", false, true}, {"some.other.example", false, true}, {"localhost", true, true}, {"localhost", false, false}};
    int index = 0;
    for (const auto& c : cases) {
        const auto served = make_test_certificate(c.name, c.expired);
        // For the unpinned row, a fresh localhost certificate is pinned, so the pin can never
        // match what the peer serves.
        const auto pinned = c.pinned ? served : make_test_certificate("localhost");
        // Each peer gets its own subdirectory, numbered by index.
        H3TestPeer peer(dir / std::to_string(index++), served, {"ack"});
        auto endpoint = build_pinned_h3_endpoint(runtime.executor(), pinned.pin());
        ASSERT_TRUE(endpoint.has_value()) << endpoint.error().report();
        // The server name is always "localhost", so the SNI check below holds in every row,
        // whatever name the certificate carries.
        H3Connection connection(*endpoint, "127.0.0.1", peer.port(), "localhost");
        auto connected = runtime.await(connection.connect());
        EXPECT_EQ(connected.has_value(), c.pinned) << c.name << (c.expired ? " expired" : "");
        EXPECT_TRUE(peer.saw("sni localhost"));
        EXPECT_TRUE(peer.saw("alpn h3"));
        if (!c.pinned) {
            // A refused handshake must also make open_request fail, and the peer must log no line
            // starting with "request".
            auto opened = runtime.await(connection.open_request(
                {{":method", "POST"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/"}}));
            EXPECT_FALSE(opened.has_value());
            for (const auto& line : peer.records()) {
                EXPECT_FALSE(line.starts_with("request")) << line;
            }
        }
    }
}

} // namespace
} // namespace korvex
