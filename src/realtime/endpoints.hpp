#pragma once
// Where the Session call is opened: the gRPC URLs on the port after the control plane's HTTP
// port, tried in order (HTTP/3 with the certificate pin first, when there is a pin, then HTTP/2).

#include "support/error.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvex {

enum class SessionTransportKind { H3, H2 };

struct SessionEndpoint {
    SessionTransportKind transport = SessionTransportKind::H2;
    std::string grpc_url; // derive_grpc_endpoint_url for this kind
    std::string base_url; // the control plane's base URL, unchanged
    std::optional<std::string> certificate_pin; // as read, untrimmed; only on the H3 endpoint

    friend bool operator==(const SessionEndpoint&, const SessionEndpoint&) = default;
};

// The base URL with its port plus one, path "/", no query or fragment, and scheme "http" (H2)
// or "https" (H3): http://127.0.0.1:8765 gives http://127.0.0.1:8766/ and https://127.0.0.1:8766/.
Result<std::string> derive_grpc_endpoint_url(const std::string& base_url, SessionTransportKind kind);

// [H3 (with the pin), H2] when the pin is present and not blank, else [H2].
Result<std::vector<SessionEndpoint>> session_endpoints(const std::string& base_url, std::optional<std::string> pin);

} // namespace korvex
