#pragma once
// What an HTTP client connection offers whatever carries it (HTTP/2 over TCP, HTTP/3 over QUIC):
// request streams whose bodies stay open until the caller ends them, and responses handed over
// piece by piece as they arrive. A protocol on top (gRPC) speaks to this and not to a transport.

#include "support/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace korvex {

struct HttpHeader {
    std::string name; // lowercase, as HTTP/2 and HTTP/3 require
    std::string value;
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// One piece of a response, in the order of arrival.
struct HttpResponsePart {
    enum class Kind { headers, data, trailers, end };
    Kind kind = Kind::end;
    std::vector<HttpHeader> headers; // headers and trailers
    std::string data; // data
};

// A received header block (response head or trailers) larger than this fails its stream at once:
// a peer cannot make us hold an endless block. Counted as HTTP/2 counts a header list and HTTP/3 a
// field section: the name, the value and 32 bytes for each field.
inline constexpr std::size_t MAX_HEADER_BLOCK_BYTES = 64 * 1024;
inline constexpr std::size_t HEADER_FIELD_OVERHEAD_BYTES = 32;

// One request stream. Destroying it releases the stream: reset, unless it has ended.
class HttpStream {
public:
    virtual ~HttpStream() = default;
    // Queues body bytes; they go out in order while the stream stays open.
    virtual void send(std::string bytes) = 0;
    // Ends the request body after what was queued.
    virtual void finish() = 0;
    // The next piece of the response. `end` comes once, after the last piece (with or without
    // trailers); a reset stream or a failed connection gives an error instead. Cancelling the
    // awaiting operation loses nothing: the piece stays for the next call.
    virtual boost::asio::awaitable<Result<HttpResponsePart>> next() = 0;
};

// One client connection. Destroying it closes it with the protocol's own goodbye, so a server
// never waits out an idle time-out.
class HttpConnection {
public:
    virtual ~HttpConnection() = default;
    // Connects when not yet connected; completes at once when connected, and with the failure when
    // the connection has failed.
    virtual boost::asio::awaitable<Result<void>> connect() = 0;
    // Connects when not yet connected, then opens a request stream with `headers` (pseudo-headers
    // first) and sends them; the body stays open.
    virtual boost::asio::awaitable<Result<std::unique_ptr<HttpStream>>> open_request(std::vector<HttpHeader> headers) = 0;
};

} // namespace korvex
