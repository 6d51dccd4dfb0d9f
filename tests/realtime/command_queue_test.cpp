#include "realtime/command_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace korvex {
namespace {

namespace asio = boost::asio;

template <class T> T run(asio::awaitable<T> task)
{
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

ClientFrame mark(std::int64_t value)
{
    ClientFrame frame;
    frame.mutable_client_mark()->set_value(value);
    return frame;
}

TEST(CommandQueue, TheFrameComesFirstAndTheStreamEndsOnlyWithTheSender)
{
    const std::vector<std::string> seen = run([]() -> asio::awaitable<std::vector<std::string>> {
        Result<QueuedCommand> queued = co_await queue_command_frame(mark(7));
        EXPECT_TRUE(queued);
        EXPECT_TRUE(queued->request.metadata.empty());
        std::vector<std::string> seen;
        std::optional<ClientFrame> first = co_await queued->request.messages.receive();
        seen.push_back(first ? first->ShortDebugString() : "end");
        queued->sender.release();
        std::optional<ClientFrame> second = co_await queued->request.messages.receive();
        seen.push_back(second ? second->ShortDebugString() : "end");
        co_return seen;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"client_mark { value: 7 }", "end"}));
}

TEST(CommandQueue, ReleasingTheSenderEarlyKeepsTheQueuedFrame)
{
    const std::vector<std::string> seen = run([]() -> asio::awaitable<std::vector<std::string>> {
        Result<QueuedCommand> queued = co_await queue_command_frame(ClientFrame());
        EXPECT_TRUE(queued);
        {
            CommandSender gone = std::move(queued->sender);
        }
        std::vector<std::string> seen;
        std::optional<ClientFrame> first = co_await queued->request.messages.receive();
        seen.push_back(first ? "frame of " + std::to_string(first->ByteSizeLong()) + " bytes" : "end");
        std::optional<ClientFrame> second = co_await queued->request.messages.receive();
        seen.push_back(second ? "frame" : "end");
        co_return seen;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"frame of 0 bytes", "end"}));
}

TEST(CommandQueue, SenderOutlivingTheReceiverIsReleasedQuietly)
{
    const bool done = run([]() -> asio::awaitable<bool> {
        Result<QueuedCommand> queued = co_await queue_command_frame(mark(1));
        EXPECT_TRUE(queued);
        {
            SessionRequest gone = std::move(queued->request);
        }
        queued->sender.release();
        co_return true;
    }());
    EXPECT_TRUE(done);
}

} // namespace
} // namespace korvex
