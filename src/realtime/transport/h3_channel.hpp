#pragma once
// The HTTP/3 gRPC channel: gRPC calls over one HTTP/3 connection of our QUIC layer, connected on
// first use (the readiness wait). Each call is a request stream with :method POST, :scheme https,
// the channel's :authority, the call's :path, content-type application/grpc, te trailers and the
// call's metadata; messages carry the 5-byte gRPC prefix both ways.

#include "realtime/realtime_channel.hpp"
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

// Turns the pieces of one HTTP/3 response into the reads of a gRPC call.
class GrpcResponseDecoder {
public:
    // The response head. A status other than 200, a content type that is not gRPC, or a head that
    // carries grpc-status (the trailers-only answer) ends the call here.
    void head(const std::vector<H3Header>& headers);
    void data(std::string_view bytes);
    void trailers(const std::vector<H3Header>& headers);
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
