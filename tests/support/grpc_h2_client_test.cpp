/*
 * Runs one gRPC call against a local test server through GrpcH2Channel and checks that reads made
 * after a call has ended keep giving the same outcome: "end" after a clean finish, or the same
 * status error after a failed one.
 */
#include "support/grpc_h2_client.hpp"

#include "common/grpc_test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace korvex {
namespace {

namespace asio = boost::asio;
using testing::GrpcTestCall;
using testing::GrpcTestServer;

// A new io_context for each operation runs until the coroutine ends; get() then hands back its
// value or rethrows what it threw.
template <class T> T run(asio::awaitable<T> operation)
{
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return done.get();
}

// Reads after the end of a stream, or after its status, give the same again.
TEST(GrpcH2Client, TheEndAndAStatusRepeat)
{
    // The server echoes the one message it reads, or "none", and finishes OK only for an empty
    // message, otherwise ABORTED with the text "no".
    GrpcTestServer server([](GrpcTestCall& call) {
        const std::optional<std::string> message = call.read();
        call.write(message.value_or("none"));
        call.finish(message && message->empty() ? grpc::StatusCode::OK : grpc::StatusCode::ABORTED, "no");
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    for (const std::string message : {"", "x"}) {
        const std::vector<std::string> reads = run([&]() -> asio::awaitable<std::vector<std::string>> {
            Result<std::unique_ptr<GrpcH2Channel>> channel = GrpcH2Channel::create(url);
            Result<void> connected = co_await (*channel)->connect();
            EXPECT_TRUE(connected);
            std::shared_ptr<GrpcH2Call> call = (*channel)->start_call("/p/q", {});
            Result<void> written = co_await call->write(message);
            EXPECT_TRUE(written);
            std::vector<std::string> reads;
            for (int i = 0; i < 3; ++i) {
                auto read = co_await call->read();
                // A read is a failure, a message, or an empty optional for the end, and each is
                // turned into a line of text so the whole sequence compares in one check.
                reads.push_back(!read ? read.error().text() : *read ? "message \"" + **read + "\"" : "end");
            }
            co_return reads;
        }());
        // The empty message finishes with OK, so reads after the echo give "end"; "x" is aborted,
        // so the status error comes back on both later reads.
        if (message.empty()) {
            EXPECT_EQ(reads, (std::vector<std::string>{"message \"\"", "end", "end"}));
        } else {
            EXPECT_EQ(reads, (std::vector<std::string>{"message \"x\"", "gRPC status Aborted: no", "gRPC status Aborted: no"}));
        }
    }
}

} // namespace
} // namespace korvex
