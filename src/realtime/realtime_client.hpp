#pragma once
// The client side of the control plane's realtime service korvex.v1.KorvexRealtime: its one
// method, the bidirectional Session stream, over any RealtimeChannel. Request messages are our
// encoded ClientFrames, response messages go through our own strict decode_server_frame (a
// generated stub would hide decode failures).

#include "realtime/command_queue.hpp"
#include "realtime/frame_codec.hpp"
#include "realtime/realtime_channel.hpp"
#include "support/grpc_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace korvex {

inline constexpr std::string_view REALTIME_SERVICE_NAME = "korvex.v1.KorvexRealtime";
inline constexpr std::string_view SESSION_METHOD_PATH = "/korvex.v1.KorvexRealtime/Session";

// One read of the response stream: the next frame, nothing at the end, or the call's status.
using SessionRead = std::expected<std::optional<ServerFrame>, GrpcStatus>;

// The response stream of an open Session call. Destroying it cancels the call.
class SessionResponses {
public:
    explicit SessionResponses(std::unique_ptr<ChannelCall> call) : call_(std::move(call)) {}

    // A message that does not decode gives status Internal with the decoder's text on the read
    // that reaches it (and on every read after it); frames before it are delivered.
    boost::asio::awaitable<SessionRead> next();

private:
    std::unique_ptr<ChannelCall> call_;
    std::optional<GrpcStatus> broken_;
};

class KorvexRealtimeClient {
public:
    // The client owns its channel. Nothing else is configured: no compression, no size limits.
    explicit KorvexRealtimeClient(std::unique_ptr<RealtimeChannel> channel) : channel_(std::move(channel)) {}

    // Waits for the channel (its error becomes status Unknown "Service was not ready: {error}"),
    // starts the call on SESSION_METHOD_PATH with the request's metadata, and completes once the
    // response head has arrived. Cancelling the awaiting coroutine cancels the call.
    boost::asio::awaitable<std::expected<SessionResponses, GrpcStatus>> session(SessionRequest request);

private:
    std::unique_ptr<RealtimeChannel> channel_;
};

} // namespace korvex
