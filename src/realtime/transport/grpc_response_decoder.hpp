#pragma once
// The response side of a gRPC call, whichever HTTP connection (HTTP/2 or HTTP/3) carried it: the
// response head, the 5-byte-prefixed messages of its body and its trailers become the reads of the
// call. Everything here comes from
// the peer, so each piece is checked.

#include "realtime/realtime_channel.hpp"
#include "support/grpc_status.hpp"
#include "support/http_connection.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// A larger message fails the call, as gRPC clients do by default: a peer cannot make us buffer
// without bound.
inline constexpr std::uint32_t MAX_GRPC_RECEIVE_MESSAGE_BYTES = 4 * 1024 * 1024;

// Turns the pieces of one HTTP response into the reads of a gRPC call.
class GrpcResponseDecoder {
public:
    // The response head. A status other than 200, a content type that is not gRPC, or a head that
    // carries grpc-status (the trailers-only answer) ends the call here.
    void head(const std::vector<HttpHeader>& headers);
    void data(std::string_view bytes);
    void trailers(const std::vector<HttpHeader>& headers);
    // The response ended (FIN); without trailers that is the end of the stream.
    void end();
    // The transport failed (a reset stream, a closed connection).
    void failed(const Error& error);

    // The next read when one is known: a message, the end, or a status; the end and a status
    // repeat on every later call.
    std::optional<ChannelRead> take();
    // The call has ended with a status other than OK already (before any message).
    bool ended_early() const { return finished_ && messages_.empty(); }

private:
    void finish(ChannelRead read);

    std::string buffer_;
    std::deque<std::string> messages_;
    std::optional<ChannelRead> final_;
    bool finished_ = false;
};

// The gRPC status of an HTTP status other than 200, as gRPC maps them.
GrpcStatus grpc_status_of_http(int http_status);

} // namespace korvex
