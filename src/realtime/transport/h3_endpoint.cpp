/*
 * Turns a certificate pin into its canonical form and builds the QUIC client endpoint of the
 * HTTP/3 attempt around it. The TLS configuration holds a shared, immutable verifier that accepts
 * the server only when the SHA-256 of its end-entity certificate equals the pin. Building goes in
 * a fixed order: the pin is checked first, then the socket is bound, then TLS is configured and
 * checked, then transport settings are applied. Any failure returns an error, and the endpoint
 * built so far is dropped.
 */
#include "realtime/transport/h3_endpoint.hpp"

#include "support/sha256.hpp"
#include "support/utf8.hpp"

#include <algorithm>

namespace korvex {

namespace {

constexpr std::string_view PIN_PREFIX = "sha256:";

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

Result<std::string> normalize_h3_certificate_pin(std::string_view pin)
{
    std::string_view digits = trim_white_space(pin);
    // The prefix is matched case-sensitively and only after trimming. So "SHA256:…" keeps its
    // prefix and fails the length test, and "sha256: …" fails on the space after the colon.
    if (digits.starts_with(PIN_PREFIX)) {
        digits.remove_prefix(PIN_PREFIX.size());
    }
    if (digits.size() != 64 || !std::all_of(digits.begin(), digits.end(), is_hex_digit)) {
        return fail("H3 certificate pin must be sha256-prefixed or raw 64-character hex");
    }
    // Lowering 'A' to 'F' by hand keeps the result independent of locale. "AB…" becomes "ab…", and
    // the digits 0 to 9 pass unchanged.
    std::string lower(digits);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

std::string PinnedH3CertificateVerifier::describe() const
{
    // The supported algorithms are joined with ", " and no separator comes before the first one.
    // An empty list gives "supported: []".
    std::string text = "PinnedH3CertificateVerifier { certificate_sha256: \"" + certificate_sha256_ + "\", supported: [";
    for (std::size_t i = 0; i < supported_.size(); ++i) {
        text += (i == 0 ? "" : ", ") + supported_[i];
    }
    return text + "] }";
}

bool PinnedH3CertificateVerifier::check_server_certificate(std::span<const std::uint8_t> end_entity_der) const
{
    // The pin is stored in lowercase, so a match also needs sha256_hex to produce lowercase
    // digits; one differing character is enough to refuse the server.
    const std::string digest =
        sha256_hex(std::string_view(reinterpret_cast<const char*>(end_entity_der.data()), end_entity_der.size()));
    return digest.size() == certificate_sha256_.size() && digest == certificate_sha256_;
}

Result<std::shared_ptr<QuicClientEndpoint>> build_pinned_h3_endpoint(boost::asio::any_io_executor executor, std::string_view pin)
{
    auto certificate_sha256 = normalize_h3_certificate_pin(pin);
    if (!certificate_sha256) {
        return std::unexpected(std::move(certificate_sha256.error()));
    }
    // A failure below drops the bound endpoint, which closes its socket again.
    auto endpoint = QuicClientEndpoint::bind(std::move(executor), "127.0.0.1", 0);
    if (!endpoint) {
        return fail("create H3 client endpoint: " + endpoint.error().message());
    }
    // The library's default provider: its signature algorithms verify the handshake signature.
    auto supported = tls_signature_algorithms("NORMAL");
    if (!supported) {
        return fail("configure H3 TLS client protocol versions: " + supported.error().message());
    }
    auto verifier = std::make_shared<const PinnedH3CertificateVerifier>(std::move(*certificate_sha256), std::move(*supported));
    auto tls = QuicTlsClientConfig::create(H3_TLS_PRIORITY, {"h3"}, verifier);
    if (!tls) {
        // This message repeats the one used for the failed signature-algorithm lookup above, so
        // the two failures read the same.
        return fail("configure H3 TLS client protocol versions: " + tls.error().message());
    }
    // The configuration is checked against the cipher suite that QUIC Initial packets need before
    // the endpoint is allowed to use it.
    if (auto usable = (*tls)->check_quic_initial_suite(); !usable) {
        return fail("configure H3 QUIC client TLS: " + usable.error().message());
    }
    // Loopback only: start from a 10 ms RTT estimate instead of the Internet-wide 333 ms, which
    // would pace the first flight of every fresh attempt.
    QuicTransportSettings transport;
    transport.initial_rtt = std::chrono::milliseconds(10);
    (*endpoint)->set_default_client_config(std::move(*tls), transport);
    return std::move(*endpoint);
}

} // namespace korvex
