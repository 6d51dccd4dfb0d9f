#pragma once
// The QUIC client endpoint of the HTTP/3 attempt: a UDP socket on 127.0.0.1 at a port the system
// picks, TLS 1.3 only, ALPN "h3", no client certificate, and the certificate pin as the only trust
// decision (the handshake signature is still verified, with the pinned certificate's key). A new
// endpoint for every attempt; nothing is cached.

#include "support/error.hpp"
#include "support/quic_endpoint.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// The pin as 64 lowercase hexadecimal digits: white space around it trimmed, an exact "sha256:"
// prefix removed (nothing trimmed after it), uppercase digits lowered. Fails with "H3 certificate
// pin must be sha256-prefixed or raw 64-character hex".
Result<std::string> normalize_h3_certificate_pin(std::string_view pin);

// Judges the server's certificate by its SHA-256 alone: no chain, name, date, key-usage or
// revocation check. Immutable; shared with the TLS configuration that holds it.
class PinnedH3CertificateVerifier final : public QuicCertificateVerifier {
public:
    PinnedH3CertificateVerifier(std::string certificate_sha256, std::vector<std::string> supported)
        : certificate_sha256_(std::move(certificate_sha256)), supported_(std::move(supported))
    {
    }

    const std::string& certificate_sha256() const { return certificate_sha256_; }
    // The signature algorithms that verify handshake signatures and are offered to the server.
    const std::vector<std::string>& supported() const { return supported_; }

    // PinnedH3CertificateVerifier { certificate_sha256: "…", supported: [ECDSA-SECP256R1-SHA256, …] }
    std::string describe() const;
    // True when the SHA-256 of the end-entity certificate's DER bytes equals the pin.
    bool check_server_certificate(std::span<const std::uint8_t> end_entity_der) const;
    const std::vector<std::string>& signature_schemes() const { return supported_; }
    bool requires_raw_public_keys() const { return false; }

    bool accept_server_certificate(std::span<const std::uint8_t> end_entity_der) const override
    {
        return check_server_certificate(end_entity_der);
    }

private:
    std::string certificate_sha256_;
    std::vector<std::string> supported_;
};

// The GnuTLS priorities of the endpoint: the library's defaults restricted to TLS 1.3.
inline constexpr std::string_view H3_TLS_PRIORITY = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";

// Builds the endpoint on `executor` for `pin` ("sha256:" and 64 hexadecimal digits, as read).
// Fails with the pin error (no socket opened), "create H3 client endpoint: {error}",
// "configure H3 TLS client protocol versions: {error}" or "configure H3 QUIC client TLS: {error}".
Result<std::shared_ptr<QuicClientEndpoint>> build_pinned_h3_endpoint(boost::asio::any_io_executor executor, std::string_view pin);

} // namespace korvex
