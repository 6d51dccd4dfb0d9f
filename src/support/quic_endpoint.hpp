#pragma once
// The client side of QUIC before any connection: a UDP socket bound on the Asio runtime and the
// TLS 1.3 client configuration (GnuTLS) that each connection made through it applies. The trust
// decision belongs to the caller: a verifier sees the server's end-entity certificate and alone
// decides whether it is accepted. The handshake signature is always verified by GnuTLS first, with
// that certificate's public key.

#include "support/error.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// Judges the server's certificate during the handshake; may be called on any thread of the runtime.
class QuicCertificateVerifier {
public:
    virtual ~QuicCertificateVerifier() = default;
    // True accepts the certificate; false fails the handshake with bad_certificate.
    virtual bool accept_server_certificate(std::span<const std::uint8_t> end_entity_der) const = 0;
};

// A GnuTLS client configuration for QUIC connections; immutable once built.
class QuicTlsClientConfig {
public:
    // `priority` is a GnuTLS priority string; an unusable one fails with GnuTLS's error text.
    // `alpn` lists the protocols offered, one of which the server must choose.
    static Result<std::shared_ptr<const QuicTlsClientConfig>> create(std::string_view priority, std::vector<std::string> alpn,
                                                                     std::shared_ptr<const QuicCertificateVerifier> verifier);
    ~QuicTlsClientConfig();
    QuicTlsClientConfig(const QuicTlsClientConfig&) = delete;
    QuicTlsClientConfig& operator=(const QuicTlsClientConfig&) = delete;

    // QUIC protects its Initial packets with AES-128-GCM: fails unless the configuration offers it.
    Result<void> check_quic_initial_suite() const;

    const std::vector<std::string>& alpn() const { return alpn_; }
    const QuicCertificateVerifier& verifier() const { return *verifier_; }
    // The GnuTLS priority cache (gnutls_priority_t) and certificate credentials
    // (gnutls_certificate_credentials_t), for the connection code.
    void* priority_handle() const { return priority_; }
    void* credentials_handle() const { return credentials_; }

private:
    QuicTlsClientConfig() = default;
    void* priority_ = nullptr;
    void* credentials_ = nullptr;
    std::vector<std::string> alpn_;
    std::shared_ptr<const QuicCertificateVerifier> verifier_;
};

// The signature algorithms that a GnuTLS priority string offers and verifies handshake signatures
// with, by GnuTLS's names; an unusable string fails with GnuTLS's error text.
Result<std::vector<std::string>> tls_signature_algorithms(std::string_view priority);

// Transport settings for each connection; the defaults suit loopback and local networks.
struct QuicTransportSettings {
    std::chrono::milliseconds idle_timeout{30'000};
    // The RTT assumed before the first sample; it paces the first flight.
    std::chrono::milliseconds initial_rtt{333};
    std::uint64_t stream_window = 1'250'000; // per stream, each direction's receive credit
    std::uint64_t connection_window = 15'000'000;
    std::uint64_t max_remote_uni_streams = 100; // HTTP/3 needs three from the server
};

// A UDP socket for QUIC client connections with their default configuration. One connection at a
// time uses it; it is closed when the last owner lets it go.
class QuicClientEndpoint {
public:
    // Binds a UDP socket at `local_address` (an IP address text) and `port` (0: the system picks).
    // Fails with the system's socket error text.
    static Result<std::shared_ptr<QuicClientEndpoint>> bind(boost::asio::any_io_executor executor, std::string_view local_address,
                                                            std::uint16_t port);

    // Installs the configuration of the connections made through the endpoint; a connection
    // started before fails.
    void set_default_client_config(std::shared_ptr<const QuicTlsClientConfig> tls, QuicTransportSettings transport = {});
    bool has_client_config() const { return tls_ != nullptr; }
    ~QuicClientEndpoint();
    QuicClientEndpoint(const QuicClientEndpoint&) = delete;
    QuicClientEndpoint& operator=(const QuicClientEndpoint&) = delete;

    // "127.0.0.1:41234"
    std::string local_address() const;
    const QuicTlsClientConfig& tls() const { return *tls_; }
    const QuicTransportSettings& transport() const { return transport_; }

    struct Socket; // the Asio socket and its strand, for the connection code
    Socket& socket() { return *socket_; }

private:
    QuicClientEndpoint() = default;
    std::unique_ptr<Socket> socket_;
    std::shared_ptr<const QuicTlsClientConfig> tls_;
    QuicTransportSettings transport_;
};

} // namespace korvex
