#pragma once
// The gRPC channel of both transports: gRPC calls over one HTTP connection (HTTP/2 or HTTP/3),
// connected by the readiness wait. Each call is a request stream with :method POST, the channel's
// :scheme and :authority, the call's :path, content-type application/grpc, te trailers and the
// call's metadata; messages carry the 5-byte gRPC prefix both ways, and the response is read by
// one decoder whatever carried it.

#include "realtime/realtime_channel.hpp"
#include "support/grpc_status.hpp"
#include "support/http_connection.hpp"

#include <memory>
#include <string>

namespace korvex {

class GrpcChannel final : public RealtimeChannel {
public:
    // `scheme` ("http" or "https") and `authority` go into every call's request head.
    GrpcChannel(std::unique_ptr<HttpConnection> connection, std::string scheme, std::string authority);
    ~GrpcChannel() override;

    // Connects the connection (and fails with its failure).
    boost::asio::awaitable<Result<void>> wait_ready() override;

    boost::asio::awaitable<std::expected<std::unique_ptr<ChannelCall>, GrpcStatus>>
    start_call(std::string path, GrpcMetadata metadata, std::unique_ptr<RequestMessages> messages) override;

private:
    std::unique_ptr<HttpConnection> connection_;
    std::string scheme_;
    std::string authority_;
};

} // namespace korvex
