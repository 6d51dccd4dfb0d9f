#include "realtime/command_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvex {

namespace asio = boost::asio;

// An error code of eof is the end marker: closing an Asio channel would drop a frame still in
// its buffer, so the sending end's release queues the marker behind it instead.
struct CommandQueue {
    explicit CommandQueue(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, ClientFrame)> channel;
};

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept
{
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

void CommandSender::release()
{
    if (!queue_) {
        return;
    }
    auto queue = std::move(queue_);
    if (!queue->channel.try_send(asio::error::eof, ClientFrame())) {
        // The frame still waits in the buffer: the marker follows once it is taken. A receiver
        // that is gone closed the channel, and this completes at once.
        queue->channel.async_send(asio::error::eof, ClientFrame(), asio::detached);
    }
}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept
{
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

void CommandReceiver::release()
{
    if (queue_) {
        queue_->channel.close();
        queue_.reset();
    }
}

asio::awaitable<std::optional<ClientFrame>> CommandReceiver::receive()
{
    if (!queue_) {
        co_return std::nullopt;
    }
    auto [error, frame] = co_await queue_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) {
        co_return std::nullopt;
    }
    co_return std::move(frame);
}

asio::awaitable<Result<QueuedCommand>> queue_command_frame(ClientFrame frame)
{
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto queue = std::make_shared<CommandQueue>(executor);
    CommandReceiver receiver(queue);
    CommandSender sender(queue);
    auto [error] =
        co_await queue->channel.async_send(boost::system::error_code(), std::move(frame), asio::as_tuple(asio::use_awaitable));
    if (error) {
        co_return std::unexpected(Error(error.message()).context("queue local Session command frame"));
    }
    SessionRequest request{.metadata = {}, .messages = std::move(receiver)};
    co_return QueuedCommand{.request = std::move(request), .sender = std::move(sender)};
}

} // namespace korvex
