#pragma once
// An HTTP/2 gRPC peer of our own on nghttp2's server API, for what grpc++ cannot be made to send:
// interim heads, header blocks past a client's cap, a body after a refused head. It serves plain
// TCP with prior knowledge on 127.0.0.1 at a port the system picks, one connection at a time, on a
// thread of its own, from construction to destruction, and records what each call brings.
//
// Modes (as tests/peers/h3_trailers_server.cpp has them for HTTP/3):
//   trailers        head, then the messages of `responses` after the first request message, then
//                   trailers with grpc-status 0
//   interim         an interim head (103, with a link field) before what "trailers" sends
//   trailers-only   one HEADERS frame with grpc-status 7 and grpc-message "denied", ending the stream
//   huge-head       a head of about 140 KiB as a client counts it: 900 fields of 120-byte values,
//                   never indexed, in a HEADERS frame and seven CONTINUATION frames
//   huge-trailers   head and the messages of `responses`, then trailers of grpc-status 0 and the
//                   900 fields of "huge-head"
//   huge-head-then-body
//                   the first request: the head of "huge-head" and at once the messages of
//                   `responses` (no trailers), as far as flow control lets them; later requests
//                   are answered as in "trailers"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvex::testing {

class H2TestPeer {
public:
    // Listens at once; throws when it cannot.
    explicit H2TestPeer(const std::vector<std::string>& responses = {}, std::string_view mode = "trailers");
    ~H2TestPeer();
    H2TestPeer(const H2TestPeer&) = delete;
    H2TestPeer& operator=(const H2TestPeer&) = delete;

    std::uint16_t port() const { return port_; }

    // What it recorded so far, one line each: "header NAME: VALUE" (of a request), "message HEX" (a
    // request message), "end fin" (the request stream ended), "end reset" (the client reset it).
    std::vector<std::string> records() const;
    // Waits (up to ten seconds) until a record equals `line`.
    bool saw(std::string_view line) const;
    // Waits (up to ten seconds) until a record begins with `prefix`.
    bool saw_prefix(std::string_view prefix) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    int listener_ = -1;
    int stop_ = -1; // an eventfd that ends the thread
    std::uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace korvex::testing
