#pragma once
// The request stream of a Session call: a queue of client frames with room for exactly one.
// The command is queued before the call is made, so it is the first and only request message;
// the request stream stays open for as long as the sending end is held, and ends (after the
// frames already queued) once the sending end is released.

#include "realtime/frame_codec.hpp"
#include "realtime/realtime_channel.hpp"
#include "support/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace korvex {

struct CommandQueue;

// The sending end. Releasing it ends the request stream; nothing else is ever sent through it.
class CommandSender {
public:
    explicit CommandSender(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
    CommandSender(CommandSender&&) noexcept = default;
    CommandSender& operator=(CommandSender&& other) noexcept;
    ~CommandSender() { release(); }

    // Ends the request stream now (after the frames already queued); the destructor does the same.
    void release();

private:
    std::shared_ptr<CommandQueue> queue_;
};

// The receiving end: the message stream of the gRPC request.
class CommandReceiver {
public:
    explicit CommandReceiver(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&& other) noexcept;
    ~CommandReceiver() { release(); }

    // The next frame; nothing once the sending end is gone and the queue is empty, or when the
    // wait is cancelled.
    boost::asio::awaitable<std::optional<ClientFrame>> receive();

private:
    void release();
    std::shared_ptr<CommandQueue> queue_;
};

// A gRPC request of the Session call: its metadata (empty unless a transport adds to it) and
// its message stream.
struct SessionRequest {
    GrpcMetadata metadata;
    CommandReceiver messages;
};

struct QueuedCommand {
    SessionRequest request;
    CommandSender sender;
};

// Makes the queue (capacity 1) on the awaiting coroutine's executor and puts the frame into it;
// that completes at once. Fails with "queue local Session command frame" when the queue is closed.
boost::asio::awaitable<Result<QueuedCommand>> queue_command_frame(ClientFrame frame);

} // namespace korvex
