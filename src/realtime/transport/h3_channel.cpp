/*
 * Runs gRPC calls over one HTTP/3 connection that is opened by the readiness wait. Each call opens
 * a request stream with the gRPC headers, then a detached task frames the request messages onto it
 * and ends the stream when they run out. The call waits for the response head before it counts as
 * open. After that, H3ChannelCall feeds every response part into a GrpcResponseDecoder and hands
 * out whatever the decoder has ready. The stream is shared between the call and the sender: the
 * call owns it, and the sender only watches it through a weak pointer.
 */
#include "realtime/transport/h3_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace korvex {

namespace asio = boost::asio;

namespace {

// Builds the gRPC length prefix. Byte 0 is the compression flag and stays zero, and bytes 1 to 4
// hold the payload size big-endian. A 300-byte payload gets the prefix 00 00 00 01 2C.
std::string grpc_frame(std::string_view payload)
{
    std::string framed(5, '\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    framed[1] = static_cast<char>(size >> 24);
    framed[2] = static_cast<char>(size >> 16);
    framed[3] = static_cast<char>(size >> 8);
    framed[4] = static_cast<char>(size);
    framed.append(payload);
    return framed;
}

// Sends the request messages as they come; the end of the messages ends the request stream.
// Stops without a word once the call is gone.
asio::awaitable<void> send_request_messages(std::unique_ptr<RequestMessages> messages, std::weak_ptr<H3Stream> stream)
{
    for (;;) {
        std::optional<std::string> message = co_await messages->next();
        // The stream is locked anew after every wait, so this task never keeps the call's stream
        // alive. Once the call has dropped it, the next message ends the task and nothing is sent.
        const std::shared_ptr<H3Stream> target = stream.lock();
        if (!target) {
            co_return;
        }
        if (!message) {
            target->finish();
            co_return;
        }
        target->send(grpc_frame(*message));
    }
}

class H3ChannelCall final : public ChannelCall {
public:
    H3ChannelCall(std::shared_ptr<H3Stream> stream, GrpcResponseDecoder decoder)
        : stream_(std::move(stream)), decoder_(std::move(decoder))
    {
    }

    asio::awaitable<ChannelRead> read() override
    {
        for (;;) {
            // Whatever the decoder already holds (a message, a status or an error) is handed out
            // first; the stream is read again only when the decoder has nothing ready.
            if (std::optional<ChannelRead> known = decoder_.take()) {
                co_return std::move(*known);
            }
            Result<H3ResponsePart> part = co_await stream_->next();
            // A transport error is not returned directly: the decoder is told, and the loop asks
            // it again, so every outcome reaches the caller through the decoder.
            if (!part) {
                decoder_.failed(part.error());
                continue;
            }
            switch (part->kind) {
            case H3ResponsePart::Kind::headers: decoder_.head(part->headers); break;
            case H3ResponsePart::Kind::data: decoder_.data(part->data); break;
            case H3ResponsePart::Kind::trailers: decoder_.trailers(part->headers); break;
            case H3ResponsePart::Kind::end: decoder_.end(); break;
            }
        }
    }

private:
    std::shared_ptr<H3Stream> stream_;
    GrpcResponseDecoder decoder_;
};

} // namespace

H3GrpcChannel::H3GrpcChannel(std::shared_ptr<QuicClientEndpoint> endpoint, std::string address, std::uint16_t port,
                             std::string authority, std::string server_name)
    : connection_(std::make_unique<H3Connection>(std::move(endpoint), std::move(address), port, std::move(server_name))),
      authority_(std::move(authority))
{
}

H3GrpcChannel::~H3GrpcChannel() = default;

asio::awaitable<Result<void>> H3GrpcChannel::wait_ready()
{
    Result<void> connected = co_await connection_->connect();
    co_return connected;
}

asio::awaitable<std::expected<std::unique_ptr<ChannelCall>, GrpcStatus>>
H3GrpcChannel::start_call(std::string path, GrpcMetadata metadata, std::unique_ptr<RequestMessages> messages)
{
    // Pseudo-headers have to come before the regular fields in HTTP/3, so the caller's metadata is
    // appended only after them.
    std::vector<H3Header> headers{{":method", "POST"},
                                  {":scheme", "https"},
                                  {":authority", authority_},
                                  {":path", std::move(path)},
                                  {"content-type", "application/grpc"},
                                  {"te", "trailers"}};
    for (auto& [key, value] : metadata) {
        headers.push_back({std::move(key), std::move(value)});
    }
    Result<std::unique_ptr<H3Stream>> opened = co_await connection_->open_request(std::move(headers));
    if (!opened) {
        // A stream that cannot be opened counts as an unreachable server, so it maps to
        // Unavailable with the connection's error text.
        co_return std::unexpected(GrpcStatus{.code = GrpcCode::Unavailable, .message = opened.error().message()});
    }
    std::shared_ptr<H3Stream> stream = std::move(*opened);
    const auto executor = co_await asio::this_coro::executor;
    // The sender is started before the response head is awaited, so request messages can flow
    // while the head is pending. If this call fails below, the stream is released and the sender
    // stops at its next message.
    asio::co_spawn(executor, send_request_messages(std::move(messages), stream), asio::detached);

    // The call is open once the response head has arrived.
    GrpcResponseDecoder decoder;
    Result<H3ResponsePart> first = co_await stream->next();
    if (!first) {
        co_return std::unexpected(GrpcStatus{.code = GrpcCode::Unavailable, .message = first.error().message()});
    }
    if (first->kind != H3ResponsePart::Kind::headers) {
        // A stream whose first part is data, trailers or its end breaks the gRPC exchange, so it
        // is reported as Internal.
        co_return std::unexpected(GrpcStatus{.code = GrpcCode::Internal, .message = "response without a head"});
    }
    decoder.head(first->headers);
    // A head that already ends the call, such as one carrying a status, is looked at now. An error
    // outcome becomes the failure of start_call, and any other outcome stays in the decoder for
    // the first read.
    if (decoder.ended_early()) {
        std::optional<ChannelRead> outcome = decoder.take();
        if (outcome && !*outcome) {
            co_return std::unexpected(std::move(outcome->error()));
        }
    }
    co_return std::make_unique<H3ChannelCall>(std::move(stream), std::move(decoder));
}

} // namespace korvex
