#pragma once
// The channel interface of the realtime Session call (realtime/transport/grpc_channel implements it
// over HTTP/2 and HTTP/3 alike). KorvexRealtimeClient speaks the service on top
// of it; a channel only moves raw gRPC messages (the 5-byte gRPC message prefix is the channel's
// business, payload bytes are ours).
//
// What a channel must provide:
// - wait_ready(): completes once the channel can take a call, or with the channel's error (the
//   error's display text goes into the client's "Service was not ready: {error}").
// - start_call(path, metadata, messages): one bidirectional streaming call on `path`
//   ("/korvex.v1.KorvexRealtime/Session"), with `metadata` as request headers (HTTP/2 gets none
//   of ours, HTTP/3 gets "authorization"), and nothing else of ours: no compression, no message
//   size limits, no time-out. It completes once the response head has arrived: with the open
//   call, or with the status that ended it (a transport failure made into a status, or a head
//   that already carries a status other than OK, the trailers-only answer).
// - Request messages: the channel takes each message from `messages` as it comes and sends it
//   as one uncompressed gRPC message (an empty message has length 0). While `messages` waits for
//   more, the request stream stays open: no half-close. Once `messages` reports the end, the
//   channel ends the request stream (half-close) and goes on reading responses.
// - ChannelCall::read(): the next response message's bytes, the end of the stream (trailers
//   with status OK, or a response that ends without trailers), or the call's status (a failure
//   of the transport, a status other than OK in the trailers or implied by the HTTP answer).
//   After the end or a status, every further read gives the same again.
// - Release = cancel: destroying a ChannelCall cancels the call (the server sees it reset) and
//   stops taking request messages; cancelling an awaiting coroutine (per-operation cancellation,
//   terminal) abandons the operation and cancels the call with it. Destroying the channel closes
//   its connection once its calls are gone. Nothing here blocks an Asio thread.
//
// Operations complete on the executor of the coroutine that awaits them. One call's reads are
// awaited one at a time, from one strand.

#include "support/error.hpp"
#include "support/grpc_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvex {

// Request metadata is GrpcMetadata (support/grpc_status.hpp): (key, value) pairs, keys in lowercase.

// The request body of a call: its messages as raw bytes, one at a time.
class RequestMessages {
public:
    virtual ~RequestMessages() = default;
    // The next message; nothing once the request stream has ended. Waits while the stream is
    // open and has no message; a cancelled wait completes with nothing as well.
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

// One read of a response stream: the message bytes, nothing at the end, or the call's status.
using ChannelRead = std::expected<std::optional<std::string>, GrpcStatus>;

// An open call whose response head has arrived. Destroying it cancels the call.
class ChannelCall {
public:
    virtual ~ChannelCall() = default;
    virtual boost::asio::awaitable<ChannelRead> read() = 0;
};

class RealtimeChannel {
public:
    virtual ~RealtimeChannel() = default;

    virtual boost::asio::awaitable<Result<void>> wait_ready() = 0;

    virtual boost::asio::awaitable<std::expected<std::unique_ptr<ChannelCall>, GrpcStatus>>
    start_call(std::string path, GrpcMetadata metadata, std::unique_ptr<RequestMessages> messages) = 0;
};

} // namespace korvex
