#pragma once
// An HTTP/2 client connection (nghttp2) over plain TCP with prior knowledge, as gRPC's http://
// endpoints are spoken: it connects when asked, carries request streams whose bodies stay open
// until the caller ends them, and hands each response over piece by piece as it arrives. Its TCP
// I/O runs on a strand of the Asio runtime; it has no thread of its own.
//
// Flow-control credit goes back to the server as the reader takes body bytes, so a reader that
// does not keep up holds the server back instead of growing our buffers. Releasing a stream resets
// it (RST_STREAM CANCEL) unless it has ended; releasing the connection sends GOAWAY and closes it.

#include "support/error.hpp"
#include "support/host_lookup.hpp"
#include "support/http_connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvex {

class H2Connection;

class H2Stream final : public HttpStream {
public:
    ~H2Stream() override;
    H2Stream(const H2Stream&) = delete;
    H2Stream& operator=(const H2Stream&) = delete;

    std::int32_t id() const { return id_; }

    // Queues body bytes; they go out in order, within the server's flow-control window, while the
    // stream stays open.
    void send(std::string bytes) override;
    // Ends the request body (END_STREAM) after what was queued.
    void finish() override;

    // The next piece of the response. `end` comes once, after the last piece (END_STREAM with or
    // without trailers); a reset stream or a failed connection gives an error instead. Cancelling
    // the awaiting operation loses nothing: the piece stays for the next call.
    boost::asio::awaitable<Result<HttpResponsePart>> next() override;

private:
    friend class H2Connection;
    struct Shared;
    H2Stream(std::shared_ptr<Shared> shared, std::int32_t id) : shared_(std::move(shared)), id_(id) {}
    std::shared_ptr<Shared> shared_;
    std::int32_t id_;
};

class H2Connection final : public HttpConnection {
public:
    // Nothing is sent yet: `connect` or the first `open_request` connects to `address` (an IP
    // address, or a host name that `lookup` resolves) at `port`. The connection's work runs on a
    // strand of `executor`.
    H2Connection(boost::asio::any_io_executor executor, std::string address, std::uint16_t port,
                 HostLookup lookup = system_host_lookup);
    ~H2Connection() override;
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    // The first step of `connect`, for a caller that names the step a time limit cut short: the
    // host's addresses, when not yet known (at once for an IP address). Fails with "resolve {host}: {reason}", and with
    // the same failure on every later call. Cancelled before the answer, it fails the connection
    // and leaves the look-up behind (see support/host_lookup.hpp).
    boost::asio::awaitable<Result<void>> resolve();

    // Connects when not yet connected: the addresses, the TCP connection, our connection preface,
    // and the server's SETTINGS. Fails with "could not connect to {ipv4:a.b.c.d:port |
    // ipv6:[…]:port}" (with the reason after a colon when the server spoke something else, ended
    // the session or went away) and with the same failure on every later call. A session that
    // ends later (nghttp2 found a protocol error, or the server said GOAWAY and nothing is left
    // open) fails the connection and its streams as soon as it ends, with the reason.
    boost::asio::awaitable<Result<void>> connect() override;

    // Connects when not yet connected, then opens a request stream with `headers` (pseudo-headers
    // first) and sends them; the body stays open.
    boost::asio::awaitable<Result<std::unique_ptr<HttpStream>>> open_request(std::vector<HttpHeader> headers) override;

private:
    std::shared_ptr<H2Stream::Shared> shared_;
};

} // namespace korvex
