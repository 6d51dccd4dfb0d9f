// The gRPC channel over our HTTP/2 connection, against a real grpc++ server.

#include "realtime/transport/grpc_channel.hpp"

#include "common/grpc_test_server.hpp"
#include "common/run_coroutine.hpp"
#include "support/h2_connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace korvex {
namespace {

namespace asio = boost::asio;
using testing::GrpcTestCall;
using testing::GrpcTestServer;
using testing::run;

// The given messages, then the end of the request stream.
class ListedMessages final : public RequestMessages {
public:
    // Keeps the messages and hands each one out once, in the order given.
    explicit ListedMessages(std::vector<std::string> messages) : messages_(std::move(messages)) {}
    // Called once per request message; a result of nullopt tells the channel the request stream
    // has ended.
    asio::awaitable<std::optional<std::string>> next() override
    {
        // next_ never moves past the end, so every call after the last message yields nullopt
        // again; with an empty vector the first call already ends the stream.
        if (next_ == messages_.size()) {
            co_return std::nullopt;
        }
        co_return messages_[next_++];
    }

private:
    std::vector<std::string> messages_;
    std::size_t next_ = 0;
};

// Reads after the end of a stream, or after its status, give the same again.
TEST(GrpcChannel, TheEndAndAStatusRepeat)
{
    // The script echoes the first message, or "none" when the stream ended without one. It then
    // finishes with OK only for an empty message and ABORTED "no" for anything else.
    GrpcTestServer server([](GrpcTestCall& call) {
        const std::optional<std::string> message = call.read();
        call.write(message.value_or("none"));
        call.finish(message && message->empty() ? grpc::StatusCode::OK : grpc::StatusCode::ABORTED, "no");
    });
    // The empty message takes the OK branch and "x" takes the ABORTED branch, so the same three
    // reads check both a clean end and a status.
    for (const std::string message : {"", "x"}) {
        const std::vector<std::string> reads = run([&]() -> asio::awaitable<std::vector<std::string>> {
            const auto executor = co_await asio::this_coro::executor;
            GrpcChannel channel(std::make_unique<H2Connection>(executor, "127.0.0.1", server.port()), "http",
                                "127.0.0.1:" + std::to_string(server.port()));
            // A failed connection is recorded by the expectation, and the attempt still goes on to
            // start_call.
            Result<void> connected = co_await channel.wait_ready();
            EXPECT_TRUE(connected);
            auto messages = std::make_unique<ListedMessages>(std::vector<std::string>(1, message));
            auto call = co_await channel.start_call("/p/q", {}, std::move(messages));
            std::vector<std::string> reads;
            if (!call) {
                reads.push_back("not opened: " + call.error().text());
                co_return reads;
            }
            // One read gets the echoed message, and the two after it go past the end to show that
            // the outcome repeats.
            for (int i = 0; i < 3; ++i) {
                auto read = co_await (*call)->read();
                // A read is an error (its text), a message, or nullopt for the end of the stream.
                reads.push_back(!read ? read.error().text() : *read ? "message \"" + **read + "\"" : "end");
            }
            co_return reads;
        }());
        if (message.empty()) {
            EXPECT_EQ(reads, (std::vector<std::string>{"message \"\"", "end", "end"}));
        } else {
            EXPECT_EQ(reads, (std::vector<std::string>{"message \"x\"", "gRPC status Aborted: no", "gRPC status Aborted: no"}));
        }
    }
}

} // namespace
} // namespace korvex
