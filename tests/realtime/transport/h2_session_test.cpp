// open_h2_session: the Session call over our HTTP/2 connection, against a real grpc++ server.

#include "realtime/transport/h2_session.hpp"

#include "common/grpc_test_server.hpp"
#include "common/reply_samples.hpp"
#include "common/run_coroutine.hpp"
#include "common/stalled_lookup.hpp"
#include "common/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvex {
namespace {

namespace asio = boost::asio;
using testing::command_ack_bytes;
using ::testing::ElementsAre;
using testing::GrpcTestCall;
using testing::GrpcTestServer;
using testing::heartbeat_bytes;
using testing::run;
using testing::StalledLookup;

TEST(OpenH2Session, ReleasingTheSenderEndsTheRequestStreamAfterTheOneFrame)
{
    std::vector<std::string> seen;
    // The script records the size of the first message, then whether a second read finds another
    // message or the end of the request stream. It then records whether a write still succeeds
    // after that end.
    GrpcTestServer server([&](GrpcTestCall& call) {
        call.send_initial_metadata();
        std::optional<std::string> first = call.read();
        // The default ClientFrame passed to open_h2_session arrives as a message of 0 bytes.
        seen.push_back(first ? "message of " + std::to_string(first->size()) + " bytes" : "end");
        std::optional<std::string> second = call.read();
        seen.push_back(second ? "message" : "end");
        // A half-close, not a cancellation: the call goes on.
        seen.push_back(call.write(heartbeat_bytes()) ? "written" : "gone");
        call.finish();
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::vector<std::string> read = run([&]() -> asio::awaitable<std::vector<std::string>> {
        // An H2 endpoint ignores a pin.
        SessionEndpoint endpoint{
            .transport = SessionTransportKind::H2, .grpc_url = url, .base_url = "x", .certificate_pin = "sha256:00"};
        Result<SessionCall> call = co_await open_h2_session(std::move(endpoint), ClientFrame());
        EXPECT_TRUE(call) << (call ? "" : call.error().report());
        // Releasing the sender half-closes the request stream, which is why the server's second
        // read sees "end".
        call->sender.release();
        std::vector<std::string> read;
        // The heartbeat the server writes reads as "frame", and call.finish() with OK then reads
        // as the end.
        for (int i = 0; i < 2; ++i) {
            SessionRead frame = co_await call->responses.next();
            read.push_back(!frame ? frame.error().text() : *frame ? "frame" : "end");
        }
        co_return read;
    }());
    // seen is filled on the server's thread, so it is compared only after the script is done.
    server.wait_scripts_done();
    EXPECT_THAT(seen, ElementsAre("message of 0 bytes", "end", "written"));
    EXPECT_THAT(read, ElementsAre("frame", "end"));
}

TEST(OpenH2Session, AnUndecodableMessageFailsItsReadAfterTheFramesBeforeIt)
{
    // The script sends a heartbeat, an acknowledgement and three bytes that are not a valid server
    // frame, then another heartbeat. It then holds the call open until the client cancels it.
    GrpcTestServer server([&](GrpcTestCall& call) {
        call.read();
        call.write(heartbeat_bytes());
        call.write(command_ack_bytes("m1", true, "", 7));
        call.write(std::string("\x0A\x05\x08", 3));
        call.write(heartbeat_bytes());
        call.wait_cancelled();
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::vector<std::string> read = run([&]() -> asio::awaitable<std::vector<std::string>> {
        SessionEndpoint endpoint{
            .transport = SessionTransportKind::H2, .grpc_url = url, .base_url = url, .certificate_pin = std::nullopt};
        ClientFrame command;
        Result<SessionCall> call = co_await open_h2_session(std::move(endpoint), std::move(command));
        EXPECT_TRUE(call) << (call ? "" : call.error().report());
        std::vector<std::string> read;
        // Four reads cover the two good frames, the decoding failure and one repeat of that
        // failure.
        for (int i = 0; i < 4; ++i) {
            SessionRead frame = co_await call->responses.next();
            // The prefix "gRPC status Internal: " is 22 characters and "failed to decode server
            // frame" is 29, so substr(0, 51) keeps exactly that text and drops any detail after
            // it.
            read.push_back(!frame                      ? frame.error().text().substr(0, 51)
                           : !*frame                   ? "end"
                           : (*frame)->has_heartbeat() ? "heartbeat"
                                                       : "ack " + (*frame)->command_ack().client_mutation_id());
        }
        co_return read;
    }());
    server.wait_scripts_done();
    // The status repeats on every later read; what the server sent after it is never seen.
    EXPECT_THAT(read, ElementsAre("heartbeat", "ack m1", "gRPC status Internal: failed to decode server frame",
                                  "gRPC status Internal: failed to decode server frame"));
}

TEST(OpenH2Session, UrlThatGrpcCannotUse)
{
    // None of the three URLs gets past building the endpoint, so each fails with the same outer
    // message.
    for (const std::string url : {"https://127.0.0.1:1/", "not a url", "foo://h:1/"}) {
        const std::string error = run([&]() -> asio::awaitable<std::string> {
            SessionEndpoint endpoint{
                .transport = SessionTransportKind::H2, .grpc_url = url, .base_url = url, .certificate_pin = std::nullopt};
            Result<SessionCall> call = co_await open_h2_session(std::move(endpoint), ClientFrame());
            // message() is only the outermost step of the error, not its whole chain.
            co_return call ? "opened" : call.error().message();
        }());
        EXPECT_EQ(error, "build local H2 gRPC endpoint") << url;
    }
}

// The limit covers the look-up of a host name and names it: a look-up that does not answer fails
// the attempt at the limit and is left behind (the runtime ends without waiting for it), while
// the answer of one that does is where the call goes.
TEST(OpenH2Session, TheLimitCoversTheLookUpOfTheHost)
{
    // The script sends its head, reads the frame and then keeps the call open until it is
    // cancelled.
    GrpcTestServer server([&](GrpcTestCall& call) {
        call.send_initial_metadata();
        call.read();
        call.wait_cancelled();
    });
    const std::vector<asio::ip::address> loopback{asio::ip::make_address("127.0.0.1")};
    // Runs one open through the given look-up and returns "opened" or the error chain.
    auto attempt = [&](const HostLookup& lookup) {
        return run([&]() -> asio::awaitable<std::vector<std::string>> {
            SessionEndpoint endpoint{.transport = SessionTransportKind::H2,
                                     .grpc_url = "http://control-plane.test:" + std::to_string(server.port()) + "/",
                                     .base_url = "x",
                                     .certificate_pin = std::nullopt};
            Result<SessionCall> call = co_await open_h2_session(std::move(endpoint), ClientFrame(), lookup);
            co_return call ? std::vector<std::string>{"opened"} : call.error().chain();
        }());
    };
    {
        StalledLookup answered;
        // Answered before the attempt, the look-up returns loopback at once and the call opens
        // there.
        answered.answer();
        EXPECT_THAT(attempt(answered.lookup(loopback)), ElementsAre("opened"));
    }
    StalledLookup stalled;
    // Unanswered, the look-up holds the attempt until the 2 s limit, and the error names the host.
    EXPECT_THAT(attempt(stalled.lookup(loopback)),
                ElementsAre("connect local H2 Session stream", "no address for control-plane.test within 2 s"));
    // The attempt has already failed, yet the look-up has not returned: it was left behind and not
    // waited for.
    EXPECT_EQ(stalled.returns(), 0);
    stalled.answer();
    // Once answered, the abandoned look-up returns exactly once; eventually polls until it does.
    EXPECT_TRUE(testing::eventually([&] { return stalled.returns() == 1; }));
    server.wait_scripts_done();
}

} // namespace
} // namespace korvex
