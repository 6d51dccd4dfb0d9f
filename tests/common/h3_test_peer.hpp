#pragma once
// An HTTP/3 gRPC peer run by a test, serving every path over HTTP/3 on 127.0.0.1 with the given
// certificate and recording what each call brings: quic-go's (tests/peers/h3_grpc_server), or
// our own on nghttp3 for trailers and error answers (tests/peers/h3_trailers_server.cpp).

#include "common/background_process.hpp"
#include "common/test_certificate.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::testing {

enum class H3PeerProgram {
    // modes: "answer" (a head, then `responses` after the first request message, no trailers),
    // "accept" (the same, led by an accepting CommandAck for the reply's client mutation id),
    // "silent" (never answers), "refuse" (a trailers-only answer with grpc-status 7),
    // "late-accept" ("accept" with its head after a pause drawn from the folder's head_delay_us,
    // "MIN MAX" microseconds)
    quic_go,
    // modes: "trailers" (a head, `responses` after the first request message, grpc-status 0 in
    // trailers), "interim" (a 103 head before what "trailers" sends), "trailers-error"
    // (grpc-status 13 "peer failed" in trailers), "trailers-only" (grpc-status 7 "denied"),
    // "status-503", "not-grpc" (text/plain "hello"), "huge-head" and "huge-trailers" (200,000
    // small fields; the trailers after `responses`), "huge-head-then-body" (the first request: a
    // head past 64 KiB and at once `responses`, arriving in one go; later ones as "trailers"),
    // "goaway" (GOAWAY naming the first request, which is then never answered)
    nghttp3,
};

class H3TestPeer {
public:
    // Starts it with its files in `folder` (created), listening on UDP `port` (0: one the system
    // picks; quic-go's peer only); throws when it does not come up.
    H3TestPeer(const std::filesystem::path& folder, const TestCertificate& certificate,
               const std::vector<std::string>& responses = {}, std::string_view mode = "answer",
               H3PeerProgram program = H3PeerProgram::quic_go, std::uint16_t port = 0);

    std::uint16_t port() const { return port_; }
    // From now on only calls whose "authorization" header is `value` are answered; others get
    // grpc-status 16 (quic-go's peer only).
    void require_authorization(std::string_view value) const;
    const std::filesystem::path& folder() const { return folder_; }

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
