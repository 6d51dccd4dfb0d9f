#include "realtime/transport/h2_session.hpp"

#include "support/grpc_h2_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

namespace korvex {

namespace asio = boost::asio;

namespace {

// What the call and the task that feeds its request stream share (on the call's executor).
struct Feeder {
    asio::cancellation_signal stop;
    bool stopped = false;

    void halt()
    {
        if (!stopped) {
            stopped = true;
            stop.emit(asio::cancellation_type::terminal);
        }
    }
};

// Sends each request message as it comes; once the request stream ends, half-closes. Stopped
// (when the call is released) it sends nothing more.
asio::awaitable<void> feed(std::shared_ptr<GrpcH2Call> call, std::unique_ptr<RequestMessages> messages,
                           std::shared_ptr<Feeder> feeder)
{
    while (true) {
        std::optional<std::string> message = co_await messages->next();
        if (feeder->stopped) {
            co_return;
        }
        if (!message) {
            (void)co_await call->writes_done();
            co_return;
        }
        Result<void> written = co_await call->write(std::move(*message));
        if (!written || feeder->stopped) {
            co_return;
        }
    }
}

class H2ChannelCall final : public ChannelCall {
public:
    H2ChannelCall(std::shared_ptr<GrpcH2Call> call, std::shared_ptr<Feeder> feeder)
        : call_(std::move(call)), feeder_(std::move(feeder))
    {
    }
    ~H2ChannelCall() override
    {
        feeder_->halt();
        call_->cancel();
    }

    asio::awaitable<ChannelRead> read() override { co_return co_await call_->read(); }

private:
    std::shared_ptr<GrpcH2Call> call_;
    std::shared_ptr<Feeder> feeder_;
};

class H2Channel final : public RealtimeChannel {
public:
    explicit H2Channel(std::unique_ptr<GrpcH2Channel> channel) : channel_(std::move(channel)) {}

    asio::awaitable<Result<void>> wait_ready() override { co_return co_await channel_->connect(); }

    asio::awaitable<std::expected<std::unique_ptr<ChannelCall>, GrpcStatus>>
    start_call(std::string path, GrpcMetadata metadata, std::unique_ptr<RequestMessages> messages) override
    {
        std::shared_ptr<GrpcH2Call> call = channel_->start_call(path, metadata);
        auto feeder = std::make_shared<Feeder>();
        // The request stream is fed beside the wait for the response head: a server may well
        // answer only once it has the command.
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        auto keep_feeder = [feeder](std::exception_ptr) {};
        asio::co_spawn(executor, feed(call, std::move(messages), feeder),
                       asio::bind_cancellation_slot(feeder->stop.slot(), std::move(keep_feeder)));
        std::expected<void, GrpcStatus> head = co_await call->wait_head();
        if (!head) {
            feeder->halt();
            call->cancel();
            co_return std::unexpected(std::move(head.error()));
        }
        co_return std::make_unique<H2ChannelCall>(std::move(call), std::move(feeder));
    }

private:
    std::unique_ptr<GrpcH2Channel> channel_;
};

} // namespace

asio::awaitable<Result<SessionCall>> open_h2_session(SessionEndpoint endpoint, ClientFrame frame)
{
    Result<std::unique_ptr<GrpcH2Channel>> channel = GrpcH2Channel::create(endpoint.grpc_url);
    if (!channel) {
        co_return std::unexpected(std::move(channel.error()).context("build local H2 gRPC endpoint"));
    }
    Result<void> connected = co_await (*channel)->connect();
    if (!connected) {
        co_return std::unexpected(std::move(connected.error()).context("connect local H2 Session stream"));
    }
    std::unique_ptr<RealtimeChannel> transport = std::make_unique<H2Channel>(std::move(*channel));
    KorvexRealtimeClient client(std::move(transport));
    Result<QueuedCommand> queued = co_await queue_command_frame(std::move(frame));
    if (!queued) {
        co_return std::unexpected(std::move(queued.error()));
    }
    auto responses = co_await client.session(std::move(queued->request));
    if (!responses) {
        // Closes the request stream before the error goes back.
        queued->sender.release();
        co_return std::unexpected(responses.error().error().context("submit local H2 Session command"));
    }
    SessionCall call{.sender = std::move(queued->sender), .client = std::move(client), .responses = std::move(*responses)};
    co_return std::move(call);
}

} // namespace korvex
