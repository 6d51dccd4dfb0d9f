/*
 * Runs gRPC calls over an HttpConnection. start_call opens a request stream with the gRPC head and
 * spawns a detached coroutine that frames and sends the request messages. It then waits for the
 * response head before handing back a call object. That object feeds each later response part, or
 * a transport failure, into a GrpcResponseDecoder and returns the next read the decoder yields.
 * The sender holds only a weak reference to the stream, so the call object owns it.
 */
#include "realtime/transport/grpc_channel.hpp"

#include "realtime/transport/grpc_response_decoder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace korvex {

namespace asio = boost::asio;

namespace {

// Byte 0 stays zero (not compressed) and bytes 1 to 4 hold the payload length, big-endian; a
// 300-byte payload gives the prefix 00 00 00 01 2C.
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
asio::awaitable<void> send_request_messages(std::unique_ptr<RequestMessages> messages, std::weak_ptr<HttpStream> stream)
{
    for (;;) {
        std::optional<std::string> message = co_await messages->next();
        // Locked once per message, so the sender does not keep the stream alive while it waits on
        // next(); once the call object drops the stream, the lock fails and the sender stops.
        const std::shared_ptr<HttpStream> target = stream.lock();
        if (!target) {
            co_return;
        }
        // An empty optional marks the end of the request messages.
        if (!message) {
            target->finish();
            co_return;
        }
        target->send(grpc_frame(*message));
    }
}

class GrpcChannelCall final : public ChannelCall {
public:
    GrpcChannelCall(std::shared_ptr<HttpStream> stream, GrpcResponseDecoder decoder)
        : stream_(std::move(stream)), decoder_(std::move(decoder))
    {
    }

    asio::awaitable<ChannelRead> read() override
    {
        for (;;) {
            // Reads that are already known come first, so decoded messages are delivered before
            // more parts are awaited; once the decoder has a final outcome, take() always returns
            // it and the stream is not read again.
            if (std::optional<ChannelRead> known = decoder_.take()) {
                co_return std::move(*known);
            }
            Result<HttpResponsePart> part = co_await stream_->next();
            if (!part) {
                // The transport error becomes the decoder's outcome (Unavailable) unless an
                // outcome is already set; the next pass returns it through take().
                decoder_.failed(part.error());
                continue;
            }
            switch (part->kind) {
            case HttpResponsePart::Kind::headers: decoder_.head(part->headers); break;
            case HttpResponsePart::Kind::data: decoder_.data(part->data); break;
            case HttpResponsePart::Kind::trailers: decoder_.trailers(part->headers); break;
            case HttpResponsePart::Kind::end: decoder_.end(); break;
            }
        }
    }

private:
    std::shared_ptr<HttpStream> stream_;
    GrpcResponseDecoder decoder_;
};

} // namespace

GrpcChannel::GrpcChannel(std::unique_ptr<HttpConnection> connection, std::string scheme, std::string authority)
    : connection_(std::move(connection)), scheme_(std::move(scheme)), authority_(std::move(authority))
{
}

GrpcChannel::~GrpcChannel() = default;

asio::awaitable<Result<void>> GrpcChannel::wait_ready()
{
    Result<void> connected = co_await connection_->connect();
    co_return connected;
}

asio::awaitable<std::expected<std::unique_ptr<ChannelCall>, GrpcStatus>>
GrpcChannel::start_call(std::string path, GrpcMetadata metadata, std::unique_ptr<RequestMessages> messages)
{
    // The pseudo-headers come before the metadata, because HTTP/2 and HTTP/3 require pseudo-header
    // fields ahead of regular ones.
    std::vector<HttpHeader> headers{{":method", "POST"},
                                    {":scheme", scheme_},
                                    {":authority", authority_},
                                    {":path", std::move(path)},
                                    {"content-type", "application/grpc"},
                                    {"te", "trailers"}};
    for (auto& [key, value] : metadata) {
        headers.push_back({std::move(key), std::move(value)});
    }
    Result<std::unique_ptr<HttpStream>> opened = co_await connection_->open_request(std::move(headers));
    if (!opened) {
        // A stream that cannot be opened counts as Unavailable, the same code a later transport
        // failure gets.
        co_return std::unexpected(GrpcStatus{.code = GrpcCode::Unavailable, .message = opened.error().message()});
    }
    std::shared_ptr<HttpStream> stream = std::move(*opened);
    const auto executor = co_await asio::this_coro::executor;
    // The sender runs detached on the same executor, so request messages flow while this coroutine
    // waits for the response head.
    asio::co_spawn(executor, send_request_messages(std::move(messages), stream), asio::detached);

    // The call is open once the response head has arrived.
    GrpcResponseDecoder decoder;
    Result<HttpResponsePart> first = co_await stream->next();
    if (!first) {
        co_return std::unexpected(GrpcStatus{.code = GrpcCode::Unavailable, .message = first.error().message()});
    }
    // A first part that is data, trailers or end, with no head before it, is rejected as Internal.
    if (first->kind != HttpResponsePart::Kind::headers) {
        co_return std::unexpected(GrpcStatus{.code = GrpcCode::Internal, .message = "response without a head"});
    }
    decoder.head(first->headers);
    // ended_early is true when head() has already settled the call. A non-200 status, a
    // trailers-only non-OK status or a wrong content type is returned here as the start failure. A
    // trailers-only OK is not an error, so the call is still handed back and its first read yields
    // the end.
    if (decoder.ended_early()) {
        std::optional<ChannelRead> outcome = decoder.take();
        if (outcome && !*outcome) {
            co_return std::unexpected(std::move(outcome->error()));
        }
    }
    co_return std::make_unique<GrpcChannelCall>(std::move(stream), std::move(decoder));
}

} // namespace korvex
