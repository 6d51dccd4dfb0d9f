/*
 * Derives the gRPC URLs of the Session call from the control plane's base URL by parsing it,
 * adding one to its port, clearing its path, query and fragment, and setting the scheme for the
 * transport. session_endpoints then builds the ordered list of endpoints to try.
 */
#include "realtime/endpoints.hpp"

#include "support/url.hpp"
#include "support/utf8.hpp"

namespace korvex {

Result<std::string> derive_grpc_endpoint_url(const std::string& base_url, SessionTransportKind kind)
{
    Result<Url> parsed = with_context(Url::parse(base_url), "parse control-plane base URL");
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    Url url = std::move(*parsed);
    const std::optional<std::uint16_t> port = url.port_number() ? url.port_number() : default_port(url.scheme());
    if (!port) {
        return fail("control-plane base URL has no port");
    }
    // 65535 plus one is no valid port.
    if (*port == 65535) {
        return fail("control-plane port is too high to derive gRPC port");
    }
    // The uint16_t is promoted to int before the addition, so 65534 gives "65535" and nothing
    // wraps.
    const std::string grpc_port = std::to_string(*port + 1);
    if (!url.set_port(grpc_port)) {
        return fail("invalid derived gRPC port");
    }
    (void)url.set_pathname("");
    url.set_search("");
    url.set_hash("");
    const bool h3 = kind == SessionTransportKind::H3;
    if (!url.set_protocol(h3 ? "https" : "http")) {
        return fail(h3 ? "invalid derived H3 gRPC scheme" : "invalid derived H2 gRPC scheme");
    }
    // Once more under the new scheme: a port equal to the old scheme's default was dropped above
    // (http://127.0.0.1:79 gives port 80), though the new scheme needs it written out.
    (void)url.set_port(grpc_port);
    return url.href();
}

Result<std::vector<SessionEndpoint>> session_endpoints(const std::string& base_url, std::optional<std::string> pin)
{
    std::vector<SessionEndpoint> endpoints;
    // A blank pin gives only the H2 endpoint; a pin that is kept is stored untrimmed.
    if (pin && !is_blank(*pin)) {
        Result<std::string> h3 = derive_grpc_endpoint_url(base_url, SessionTransportKind::H3);
        if (!h3) {
            return std::unexpected(std::move(h3.error()));
        }
        endpoints.push_back({.transport = SessionTransportKind::H3,
                             .grpc_url = std::move(*h3),
                             .base_url = base_url,
                             .certificate_pin = std::move(pin)});
    }
    // H2 is always derived, and a failure of either derivation fails the whole list.
    Result<std::string> h2 = derive_grpc_endpoint_url(base_url, SessionTransportKind::H2);
    if (!h2) {
        return std::unexpected(std::move(h2.error()));
    }
    endpoints.push_back({.transport = SessionTransportKind::H2,
                         .grpc_url = std::move(*h2),
                         .base_url = base_url,
                         .certificate_pin = std::nullopt});
    return endpoints;
}

} // namespace korvex
