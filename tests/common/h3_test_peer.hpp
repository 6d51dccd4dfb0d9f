#pragma once
// The quic-go HTTP/3 gRPC peer (tests/peers/h3_grpc_server) run by a test: it serves every path
// over HTTP/3 on 127.0.0.1 with the given certificate and records what each call brings.

#include "common/background_process.hpp"
#include "common/test_certificate.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::testing {

class GoH3Peer {
public:
    // Starts it with its files in `folder` (created); throws when it does not come up.
    // `mode`: "answer" (a head, then `responses` after the first request message), "silent"
    // (never answers) or "refuse" (a trailers-only answer with grpc-status 7).
    GoH3Peer(const std::filesystem::path& folder, const TestCertificate& certificate,
             const std::vector<std::string>& responses = {}, std::string_view mode = "answer");

    std::uint16_t port() const { return port_; }

    // What it recorded so far, one line each: "sni NAME", "alpn PROTOCOLS", "request METHOD PATH",
    // "header NAME: VALUE", "message HEX", "end REASON".
    std::vector<std::string> records() const;
    // Waits (up to ten seconds) until a record equals `line`.
    bool saw(std::string_view line) const;
    // Waits (up to ten seconds) until a record begins with `prefix`.
    bool saw_prefix(std::string_view prefix) const;

private:
    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    std::optional<BackgroundProcess> process_;
};

std::string hex_of(std::string_view bytes);

} // namespace korvex::testing
