#pragma once
// The HTTP/3 gRPC channel: gRPC calls over one HTTP/3 connection of our QUIC layer, connected on
// first use (the readiness wait). Each call is a request stream with :method POST, :scheme https,
// the channel's :authority, the call's :path, content-type application/grpc, te trailers and the
// call's metadata; messages carry the 5-byte gRPC prefix both ways.

#include "realtime/realtime_channel.hpp"
#include "realtime/transport/grpc_response_decoder.hpp"
#include "support/grpc_status.hpp"
#include "support/h3_connection.hpp"
#include "support/quic_endpoint.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

class H3GrpcChannel final : public RealtimeChannel {
public:
    // `address` (an IP address or a host name) and `port` are where the server listens;
    // `authority` is the :authority of every call; `server_name` goes into the TLS handshake.
    H3GrpcChannel(std::shared_ptr<QuicClientEndpoint> endpoint, std::string address, std::uint16_t port, std::string authority,
                  std::string server_name);
    ~H3GrpcChannel() override;

    // Connects: the QUIC and TLS handshakes and HTTP/3's own streams.
    boost::asio::awaitable<Result<void>> wait_ready() override;

    boost::asio::awaitable<std::expected<std::unique_ptr<ChannelCall>, GrpcStatus>>
    start_call(std::string path, GrpcMetadata metadata, std::unique_ptr<RequestMessages> messages) override;

private:
    std::unique_ptr<H3Connection> connection_;
    std::string authority_;
};

} // namespace korvex
