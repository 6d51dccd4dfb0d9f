/*
 * Adapts a RealtimeChannel to the Session method. Queued client frames are encoded one by one into
 * request messages, and each response message is decoded into a ServerFrame. session() first waits
 * for the channel to be ready and reports a readiness error as status Unknown. Only then does it
 * start the call, handing the channel an EncodedFrames body. SessionResponses remembers the first
 * decode failure as an Internal status, and from then on it repeats that status without reading
 * the channel again.
 */
#include "realtime/realtime_client.hpp"

namespace korvex {

namespace asio = boost::asio;

namespace {

// The request body: each queued frame encoded as it comes.
class EncodedFrames final : public RequestMessages {
public:
    explicit EncodedFrames(CommandReceiver frames) : frames_(std::move(frames)) {}

    asio::awaitable<std::optional<std::string>> next() override
    {
        // The receiver gives nothing once the queue has ended. Passing that on ends the request
        // stream, and the channel then half-closes.
        std::optional<ClientFrame> frame = co_await frames_.receive();
        if (!frame) {
            co_return std::nullopt;
        }
        std::string bytes;
        // Each frame is encoded into a fresh string, so the only size limit is the string's
        // max_size.
        if (!encode_client_frame(*frame, bytes)) {
            // Only a frame beyond protobuf's 2 GiB could fail; none is ever built.
            co_return std::nullopt;
        }
        co_return bytes;
    }

private:
    CommandReceiver frames_;
};

// Joins the error's chain with ": ", so the chain ["connect", "refused"] gives "connect: refused".
// An empty chain gives empty text.
std::string display(const Error& error)
{
    std::string text;
    for (const std::string& phrase : error.chain()) {
        if (!text.empty()) {
            text += ": ";
        }
        text += phrase;
    }
    return text;
}

} // namespace

asio::awaitable<SessionRead> SessionResponses::next()
{
    // After a decode failure the call is not read again, so later messages are never consumed.
    if (broken_) {
        co_return std::unexpected(*broken_);
    }
    ChannelRead read = co_await call_->read();
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    if (!*read) {
        co_return std::nullopt;
    }
    auto frame = decode_server_frame(**read);
    if (!frame) {
        broken_ = GrpcStatus{.code = GrpcCode::Internal, .message = frame.error().text()};
        co_return std::unexpected(*broken_);
    }
    co_return std::move(*frame);
}

asio::awaitable<std::expected<SessionResponses, GrpcStatus>> KorvexRealtimeClient::session(SessionRequest request)
{
    Result<void> ready = co_await channel_->wait_ready();
    if (!ready) {
        co_return std::unexpected(
            GrpcStatus{.code = GrpcCode::Unknown, .message = "Service was not ready: " + display(ready.error())});
    }
    std::string path(SESSION_METHOD_PATH);
    // The command receiver moves into the request body, and the channel drains it for the life of
    // the call.
    std::unique_ptr<RequestMessages> messages = std::make_unique<EncodedFrames>(std::move(request.messages));
    auto call = co_await channel_->start_call(std::move(path), std::move(request.metadata), std::move(messages));
    if (!call) {
        co_return std::unexpected(std::move(call.error()));
    }
    co_return SessionResponses(std::move(*call));
}

} // namespace korvex
