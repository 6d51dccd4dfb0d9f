/*
 * Builds the GnuTLS pieces a QUIC client connects with and the UDP socket it sends from. create
 * parses a priority string, rejects one that names no protocol version, and allocates certificate
 * credentials, which the config's destructor frees. check_quic_initial_suite looks for AES-128-GCM
 * among the allowed ciphers, and tls_signature_algorithms lists a priority string's signature
 * algorithms by name. bind opens and binds the socket; the default TLS config and transport
 * settings are set on it separately.
 */
#include "support/quic_endpoint.hpp"

#include "support/quic_endpoint_socket.hpp"

#include <gnutls/gnutls.h>

#include <algorithm>

namespace korvex {

namespace asio = boost::asio;

namespace {

std::string gnutls_error_text(int code)
{
    return gnutls_strerror(code);
}

} // namespace

Result<std::shared_ptr<const QuicTlsClientConfig>>
QuicTlsClientConfig::create(std::string_view priority, std::vector<std::string> alpn,
                            std::shared_ptr<const QuicCertificateVerifier> verifier)
{
    std::shared_ptr<QuicTlsClientConfig> config(new QuicTlsClientConfig());
    config->alpn_ = std::move(alpn);
    config->verifier_ = std::move(verifier);

    // The view need not end in a NUL, and GnuTLS takes a C string.
    const std::string text(priority);
    gnutls_priority_t cache = nullptr;
    const char* error_position = nullptr;
    if (const int rv = gnutls_priority_init(&cache, text.c_str(), &error_position); rv != GNUTLS_E_SUCCESS) {
        return fail(gnutls_error_text(rv));
    }
    // Stored at once, so that any later failure returns and the destructor still frees the cache.
    config->priority_ = cache;
    // A priority string may leave every protocol version out and still parse.
    const unsigned int* versions = nullptr;
    // Reported with the text of GnuTLS's "no priorities were set" error.
    if (gnutls_priority_protocol_list(cache, &versions) <= 0) {
        return fail(gnutls_error_text(GNUTLS_E_NO_PRIORITIES_WERE_SET));
    }

    gnutls_certificate_credentials_t credentials = nullptr;
    if (const int rv = gnutls_certificate_allocate_credentials(&credentials); rv != GNUTLS_E_SUCCESS) {
        return fail(gnutls_error_text(rv));
    }
    config->credentials_ = credentials;
    return config;
}

QuicTlsClientConfig::~QuicTlsClientConfig()
{
    if (priority_ != nullptr) {
        gnutls_priority_deinit(static_cast<gnutls_priority_t>(priority_));
    }
    if (credentials_ != nullptr) {
        gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
    }
}

Result<void> QuicTlsClientConfig::check_quic_initial_suite() const
{
    const unsigned int* ciphers = nullptr;
    const int count = gnutls_priority_cipher_list(static_cast<gnutls_priority_t>(priority_), &ciphers);
    // A count of zero or less fails before the search; a string allowing only ChaCha20 fails too.
    if (count > 0 && std::find(ciphers, ciphers + count, GNUTLS_CIPHER_AES_128_GCM) != ciphers + count) {
        return {};
    }
    return fail("no TLS 1.3 cipher suite usable for QUIC Initial packets (TLS_AES_128_GCM_SHA256 is required)");
}

Result<std::vector<std::string>> tls_signature_algorithms(std::string_view priority)
{
    const std::string text(priority);
    gnutls_priority_t cache = nullptr;
    if (const int rv = gnutls_priority_init(&cache, text.c_str(), nullptr); rv != GNUTLS_E_SUCCESS) {
        return fail(gnutls_error_text(rv));
    }
    std::vector<std::string> names;
    const unsigned int* list = nullptr;
    const int count = gnutls_priority_sign_list(cache, &list);
    // A negative count skips the loop, giving an empty list rather than a failure; algorithms
    // without a name are left out.
    for (int i = 0; i < count; ++i) {
        if (const char* name = gnutls_sign_get_name(static_cast<gnutls_sign_algorithm_t>(list[i]))) {
            names.emplace_back(name);
        }
    }
    gnutls_priority_deinit(cache);
    return names;
}

Result<std::shared_ptr<QuicClientEndpoint>> QuicClientEndpoint::bind(asio::any_io_executor executor,
                                                                     std::string_view local_address, std::uint16_t port)
{
    std::shared_ptr<QuicClientEndpoint> endpoint(new QuicClientEndpoint());
    // A failure below returns, and the half-made endpoint is destroyed along with its socket.
    endpoint->socket_ = std::make_unique<Socket>(std::move(executor));

    boost::system::error_code ec;
    // Bad address text fails with Asio's message, whereas socket errors below use the OS error
    // text.
    const auto address = asio::ip::make_address(std::string(local_address), ec);
    if (ec) {
        return fail(ec.message());
    }
    // Port 0 lets the system choose a port, which local_address then reports.
    const asio::ip::udp::endpoint local(address, port);
    auto& udp = endpoint->socket_->udp;
    // Each step runs only while the previous ones succeeded, so the first error is the one
    // reported.
    udp.open(local.protocol(), ec);
    if (!ec) {
        udp.bind(local, ec);
    }
    if (!ec) {
        udp.non_blocking(true, ec);
    }
    if (ec) {
        return fail(os_error_text(ec.value()));
    }
    return endpoint;
}

QuicClientEndpoint::~QuicClientEndpoint() = default;

void QuicClientEndpoint::set_default_client_config(std::shared_ptr<const QuicTlsClientConfig> tls,
                                                   QuicTransportSettings transport)
{
    // Replaces any earlier default; nothing here checks the config.
    tls_ = std::move(tls);
    transport_ = transport;
}

std::string QuicClientEndpoint::local_address() const
{
    boost::system::error_code ec;
    const auto local = socket_->udp.local_endpoint(ec);
    if (ec) {
        return "";
    }
    return local.address().to_string() + ":" + std::to_string(local.port());
}

} // namespace korvex
