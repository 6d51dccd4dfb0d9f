// KorvexRealtimeClient: the Session method over any RealtimeChannel.

#include "realtime/realtime_client.hpp"

#include "common/run_coroutine.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

namespace asio = boost::asio;
using testing::run;

// A channel whose readiness fails: the one thing a real server cannot be made to do on demand.
class UnreadyChannel final : public RealtimeChannel {
public:
    asio::awaitable<Result<void>> wait_ready() override
    {
        co_return std::unexpected(Error("connection reset").context("channel closed"));
    }
    asio::awaitable<std::expected<std::unique_ptr<ChannelCall>, GrpcStatus>> start_call(std::string, GrpcMetadata,
                                                                                        std::unique_ptr<RequestMessages>) override
    {
        ADD_FAILURE() << "no call on a channel that is not ready";
        co_return std::unexpected(GrpcStatus{});
    }
};

TEST(KorvexRealtimeClient, ReadinessFailureIsStatusUnknown)
{
    const std::string status = run([]() -> asio::awaitable<std::string> {
        KorvexRealtimeClient client(std::make_unique<UnreadyChannel>());
        Result<QueuedCommand> queued = co_await queue_command_frame(ClientFrame());
        auto responses = co_await client.session(std::move(queued->request));
        co_return responses ? "opened" : responses.error().text();
    }());
    EXPECT_EQ(status, "gRPC status Unknown: Service was not ready: channel closed: connection reset");
}

} // namespace
} // namespace korvex
