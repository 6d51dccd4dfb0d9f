#pragma once
// An HTTP/3 client connection (nghttp3 over ngtcp2 with GnuTLS) through a QUIC client endpoint:
// it connects on first use, carries request streams whose bodies stay open until the caller ends
// them, and hands each response over piece by piece as it arrives. Its UDP I/O and timers run on
// the endpoint's strand of the Asio runtime; it has no thread of its own.
//
// Releasing a stream resets it (H3_REQUEST_CANCELLED) unless it has ended; releasing the
// connection closes it with CONNECTION_CLOSE, so a server never waits out an idle time-out.

#include "support/error.hpp"
#include "support/host_lookup.hpp"
#include "support/http_connection.hpp"
#include "support/quic_endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {

class H3Connection;
struct H3ConnectionState;

class H3Stream final : public HttpStream {
public:
    ~H3Stream() override;
    H3Stream(const H3Stream&) = delete;
    H3Stream& operator=(const H3Stream&) = delete;

    std::int64_t id() const { return id_; }

    // Queues body bytes; they go out in order while the stream stays open.
    void send(std::string bytes) override;
    // Ends the request body (FIN) after what was queued.
    void finish() override;

    // The next piece of the response. `end` comes once, after the last piece (a FIN with or
    // without trailers); a reset stream, a failed connection, a header block beyond
    // MAX_HEADER_BLOCK_BYTES or a GOAWAY that leaves the request unprocessed gives an error
    // instead (after the pieces that came before it). Cancelling
    // the awaiting operation loses nothing: the piece stays for the next call.
    boost::asio::awaitable<Result<HttpResponsePart>> next() override;

private:
    friend class H3Connection;
    H3Stream(std::shared_ptr<H3ConnectionState> state, std::int64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<H3ConnectionState> state_;
    std::int64_t id_;
};

class H3Connection final : public HttpConnection {
public:
    // Nothing is sent yet: the first `connect` or `open_request` connects to `address` (an IP
    // address, or a host name that `lookup` resolves; cancelled before its answer, the look-up is
    // left behind) at `port`, offering `server_name` in the TLS handshake.
    H3Connection(std::shared_ptr<QuicClientEndpoint> endpoint, std::string address, std::uint16_t port, std::string server_name,
                 HostLookup lookup = system_host_lookup);
    ~H3Connection() override;
    H3Connection(const H3Connection&) = delete;
    H3Connection& operator=(const H3Connection&) = delete;

    // Connects when not yet connected (the QUIC and TLS handshakes, then HTTP/3's own streams);
    // completes at once when connected, and with the failure when the connection has failed.
    boost::asio::awaitable<Result<void>> connect() override;

    // Connects when not yet connected, then opens a request stream
    // with `headers` (pseudo-headers first) and sends them; the body stays open. A failed handshake
    // or connection fails this and every later call.
    boost::asio::awaitable<Result<std::unique_ptr<HttpStream>>> open_request(std::vector<HttpHeader> headers) override;

private:
    std::shared_ptr<H3ConnectionState> state_;
};

} // namespace korvex
