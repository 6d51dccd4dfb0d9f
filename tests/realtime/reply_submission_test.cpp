/*
 * Drives reply submission end to end against an in-process gRPC server whose script runs once per
 * call, and checks the frame sent, the matching acknowledgement and each failure's chain of error
 * contexts. The fixture points the store at an empty temporary directory, so no certificate state
 * exists and only the H2 Session stream is tried. Submissions run to completion through run,
 * except where a thread pool or a cancellable io_context is needed. Scripts run on server threads,
 * so tests call wait_scripts_done before reading anything a script wrote.
 */
#include "realtime/reply_submission.hpp"

#include "common/grpc_test_server.hpp"
#include "common/reply_samples.hpp"
#include "common/run_coroutine.hpp"
#include "common/test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace korvex {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using testing::GrpcTestCall;
using testing::GrpcTestServer;
using ::testing::HasSubstr;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;

// As the server numbers its acknowledgements.
std::string ack(const std::string& id, bool accepted, const std::string& reason = {})
{
    // Every acknowledgement here carries the same number 7, so only the id tells the submission
    // which command it answers.
    return testing::command_ack_bytes(id, accepted, reason, 7);
}

// The default surface lets a reply be built; passing nullopt gives a target with no reply surface,
// which build_exact_session_reply refuses.
SessionNotification notification(std::optional<std::string> surface = "codex")
{
    return SessionNotification{.target = {.thread_id = "thread-1", .reply_surface = std::move(surface), .open_surface = "codex"},
                               .notification_key = "0123456789abcdef0123456789abcdef",
                               .title = "t",
                               .body = "b"};
}

// The mutation id expected for replies to notification(): the notification key from above after a
// fixed prefix.
const std::string REPLY_ID = "linux-notification-reply-0123456789abcdef0123456789abcdef";

// No certificate state: only the H2 endpoint is offered.
class Submission : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, so dir exists before the variable is set and outlives its restoration;
    // the certificate file is looked for beside this store path.
    ScopedEnv store{"AGENT_CONTROL_PLANE_STORE", (dir / "cp.sqlite").native()};

    Result<void> submit(const std::string& base_url, const std::string& reply = "hello")
    {
        return run([&]() -> asio::awaitable<Result<void>> {
            // Built inside the coroutine so the target lives in its frame for as long as the
            // awaited submission runs.
            const SessionNotification target = notification();
            co_return co_await submit_notification_reply(base_url, target, reply);
        }());
    }
};

// What one call's script saw.
struct Seen {
    // The script writes from a server thread while the test reads afterwards, so every write is
    // made under this lock.
    std::mutex lock;
    std::string method;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::vector<std::string> messages;
    // Defaults are the failing values, so a script that never reaches the assignments fails both
    // expectations.
    bool ended_before_ack = true;
    bool ended_after_ack = false;
};

TEST_F(Submission, WorkedExampleIsTheOnlyMessageAndTheRequestStaysOpenUntilTheAck)
{
    Seen seen;
    GrpcTestServer server([&](GrpcTestCall& call) {
        std::optional<std::string> message = call.read();
        std::lock_guard guard(seen.lock);
        seen.method = call.method();
        seen.metadata = call.client_metadata();
        seen.messages.push_back(message.value_or("<none>"));
        // False here means the client still had its request side open when the command arrived.
        seen.ended_before_ack = call.request_ended();
        call.write(ack("m1", true));
        // Nothing more comes, and the stream ends only once the companion has its answer.
        std::optional<std::string> more = call.read();
        if (more) {
            seen.messages.push_back(*more);
        }
        seen.ended_after_ack = call.request_ended();
    });
    ClientFrame frame;
    v1::ExactSessionReply& reply = *frame.mutable_client_command()->mutable_exact_session_reply();
    reply.set_notification_key("k1");
    reply.set_thread_id("t1");
    reply.set_text("hi");
    reply.set_assistant_surface("codex");
    reply.set_client_mutation_id("m1");
    const std::string base_url = server.base_url();
    Result<void> done = run(
        [&]() -> asio::awaitable<Result<void>> { co_return co_await submit_client_command(base_url, std::move(frame), "m1"); }());
    ASSERT_TRUE(done) << done.error().report();
    // Waits for the script to finish, so seen is complete before it is inspected.
    server.wait_scripts_done();
    // The exact 27-byte encoding of the frame built above, pinning the wire bytes and not only the
    // parsed fields.
    const std::string example("\x0A\x19\x1A\x17\x0A\x02k1\x12\x02t1\x1A\x02hi\x22\x05"
                              "codex\x2A\x02m1",
                              27);
    EXPECT_THAT(seen.messages, ElementsAre(example));
    EXPECT_FALSE(seen.ended_before_ack);
    EXPECT_TRUE(seen.ended_after_ack);
    EXPECT_EQ(seen.method, "/korvex.v1.KorvexRealtime/Session");
    // No authorization header goes to the local control plane.
    for (const auto& [key, value] : seen.metadata) {
        EXPECT_NE(key, "authorization");
    }
    EXPECT_EQ(server.calls(), 1u);
}

TEST_F(Submission, SkipsOtherFramesUntilTheMatchingAck)
{
    std::string received;
    GrpcTestServer server([&](GrpcTestCall& call) {
        received = call.read().value_or("");
        // A heartbeat, then a rejection for another id, then the matching ack. The submission
        // succeeds, so frames and rejections for other ids are skipped and do not end it.
        call.write(testing::heartbeat_bytes());
        call.write(ack("linux-notification-reply-ffffffffffffffffffffffffffffffff", false, "not yours"));
        call.write(ack(REPLY_ID, true));
        call.wait_cancelled();
    });
    // Leading and trailing spaces and the newline must reach the server unchanged.
    Result<void> done = submit(server.base_url(), " two words \n");
    ASSERT_TRUE(done) << done.error().report();
    server.wait_scripts_done();
    ClientFrame sent;
    ASSERT_TRUE(sent.ParseFromString(received));
    const v1::ExactSessionReply& reply = sent.client_command().exact_session_reply();
    EXPECT_EQ(reply.notification_key(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(reply.thread_id(), "thread-1");
    EXPECT_EQ(reply.text(), " two words \n");
    EXPECT_EQ(reply.assistant_surface(), "codex");
    EXPECT_EQ(reply.client_mutation_id(), REPLY_ID);
}

struct FailureCase {
    std::string name;
    GrpcTestServer::Script script;
    // Error contexts from outermost to innermost, compared whole against Error::chain().
    std::vector<std::string> chain;
};

TEST_F(Submission, EveryFailureHasItsPhrases)
{
    const std::string outer = "submit notification reply to exact Korvex session";
    const std::string ack_failed = "local Session command ACK failed";
    const std::vector<FailureCase> cases = {
        {"rejected with a reason",
         [](GrpcTestCall& call) {
             call.read();
             // The reason is passed through verbatim, spaces and newline included, with no
             // ack-failed context added.
             call.write(ack(REPLY_ID, false, "  session is closed\n"));
             call.wait_cancelled();
         },
         {outer, "  session is closed\n"}},
        {"rejected without a reason",
         [](GrpcTestCall& call) {
             call.read();
             // An empty reason is reported as "command rejected".
             call.write(ack(REPLY_ID, false));
             call.wait_cancelled();
         },
         {outer, "command rejected"}},
        {"never answered",
         [](GrpcTestCall& call) {
             // Only heartbeats follow the command, so the two-second ack limit for an exact reply
             // runs out.
             call.send_initial_metadata();
             call.read();
             call.write(testing::heartbeat_bytes());
             call.wait_cancelled();
         },
         {outer, "local Session command ACK timed out"}},
        {"stream closed without an ack",
         [](GrpcTestCall& call) {
             call.read();
             // The stream ends after an ack for another id, which counts as no matching ack,
             // status NotFound.
             call.write(ack("another", true));
             call.finish();
         },
         {outer, ack_failed, "gRPC status NotFound: matching command ack not received"}},
        {"trailers-only OK after the command",
         [](GrpcTestCall& call) {
             call.read();
             call.finish();
         },
         {outer, ack_failed, "gRPC status NotFound: matching command ack not received"}},
        {"an undecodable frame after a heartbeat",
         [](GrpcTestCall& call) {
             call.read();
             call.write(testing::heartbeat_bytes());
             // Three bytes that do not decode as a ServerFrame; decoding fails with status
             // Internal.
             call.write(std::string("\x0A\x05\x08", 3));
             call.wait_cancelled();
         },
         {outer, ack_failed, "gRPC status Internal: failed to decode server frame: ServerFrame.frame: unexpected end of input"}},
        {"stream error after the head",
         [](GrpcTestCall& call) {
             call.read();
             call.send_initial_metadata();
             call.write(testing::heartbeat_bytes());
             call.finish(grpc::StatusCode::UNAVAILABLE, "going away");
         },
         {outer, ack_failed, "gRPC status Unavailable: going away"}},
        {"error status at open",
         [](GrpcTestCall& call) { call.finish(grpc::StatusCode::PERMISSION_DENIED, "not paired"); },
         {outer, "submit local H2 Session command", "gRPC status PermissionDenied: not paired"}},
    };
    for (const FailureCase& row : cases) {
        GrpcTestServer server(row.script);
        Result<void> done = submit(server.base_url());
        ASSERT_FALSE(done) << row.name;
        // Only this row's innermost text is checked by prefix, since the rest comes from the
        // protobuf decoder.
        if (row.name.starts_with("an undecodable")) {
            // The decoder's own words after the code: only their start is ours to pin down.
            ASSERT_EQ(done.error().chain().size(), 3u) << row.name;
            EXPECT_THAT(done.error().chain()[2], HasSubstr("gRPC status Internal: failed to decode server frame"));
            continue;
        }
        EXPECT_EQ(done.error().chain(), row.chain) << row.name;
    }
}

TEST_F(Submission, RefusedConnectionFailsAtOnce)
{
    // The gRPC port is the base URL port plus one, so passing port - 1 makes the client dial port
    // itself, where nothing listens.
    const std::uint16_t port = testing::unused_loopback_port();
    Result<void> done = submit("http://127.0.0.1:" + std::to_string(port - 1));
    ASSERT_FALSE(done);
    const std::vector<std::string> chain = done.error().chain();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], "submit notification reply to exact Korvex session");
    EXPECT_EQ(chain[1], "connect local H2 Session stream");
    EXPECT_EQ(chain[2], "could not connect to ipv4:127.0.0.1:" + std::to_string(port));
}

// A control plane that takes the connection or the call but never answers holds no reply for
// ever: the connection and the response head come within the limit together, or the attempt fails
// at its step (and the reply goes to a terminal as every failed delivery does).
TEST_F(Submission, ASilentServerFailsTheStepItHangsIn)
{
    {
        GrpcTestServer server([](GrpcTestCall& call) {
            call.read();
            // The call is taken but no response head is sent, so the two-second head limit fails
            // the submit step.
            call.wait_cancelled();
        });
        Result<void> done = submit(server.base_url());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().chain(), (std::vector<std::string>{"submit notification reply to exact Korvex session",
                                                                  "submit local H2 Session command",
                                                                  "gRPC status DeadlineExceeded: no response head within 2 s"}));
        server.wait_scripts_done();
    }
    {
        // A TCP listener that never speaks HTTP/2.
        asio::io_context io;
        // Bound to an ephemeral port and never run, so connections queue but no HTTP/2 bytes are
        // ever sent back.
        asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::uint16_t port = listener.local_endpoint().port();
        // As above, port - 1 makes the derived gRPC port the listener's port.
        Result<void> done = submit("http://127.0.0.1:" + std::to_string(port - 1));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().chain(),
                  (std::vector<std::string>{"submit notification reply to exact Korvex session",
                                            "connect local H2 Session stream", "no HTTP/2 connection within 2 s"}));
    }
}

TEST_F(Submission, NothingIsContactedWithoutASurfaceOrWithAnUnusableBaseUrl)
{
    std::atomic<int> calls = 0;
    GrpcTestServer server([&](GrpcTestCall&) { ++calls; });
    Result<void> done = run([&]() -> asio::awaitable<Result<void>> {
        // With no surface the submission fails before the outer context is added, so the chain has
        // one entry.
        const SessionNotification target = notification(std::nullopt);
        co_return co_await submit_notification_reply(server.base_url(), target, "hi");
    }());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain(), std::vector<std::string>{"session has no supported exact assistant reply surface"});
    // 65535 plus one does not fit a port, so the URL is rejected before any connection.
    done = submit("http://127.0.0.1:65535");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain(), (std::vector<std::string>{"submit notification reply to exact Korvex session",
                                                              "control-plane port is too high to derive gRPC port"}));
    EXPECT_EQ(server.calls(), 0u);
}

// The control plane is local: proxy variables meant for the web must not send the Session stream
// to a proxy (which could not reach this machine's loopback, or refuses to tunnel to it).
TEST_F(Submission, ProxyVariablesDoNotApplyToTheSessionStream)
{
    GrpcTestServer server([&](GrpcTestCall& call) {
        call.read();
        call.write(ack(REPLY_ID, true));
        call.wait_cancelled();
    });
    // The proxy points at a port with no listener, so any traffic routed through it would fail the
    // submission.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
    ScopedEnv grpc_proxy{"grpc_proxy", proxy};
    ScopedEnv https_proxy{"https_proxy", proxy};
    ScopedEnv http_proxy{"http_proxy", proxy};
    Result<void> done = submit(server.base_url());
    EXPECT_TRUE(done) << (done ? "" : done.error().report());
    EXPECT_EQ(server.calls(), 1u);
}

TEST_F(Submission, SeveralRepliesAtOnceEachOnItsOwnCall)
{
    GrpcTestServer server([&](GrpcTestCall& call) {
        std::optional<std::string> message = call.read();
        ClientFrame frame;
        frame.ParseFromString(message.value_or(""));
        // The ack echoes the mutation id read from the frame, so each submission sees only its own
        // id and a crossed ack would leave one unanswered.
        call.write(ack(frame.client_command().exact_session_reply().client_mutation_id(), true));
        call.wait_cancelled();
    });
    // Six submissions on four threads, each on its own strand, so several calls are in flight at
    // once.
    asio::thread_pool pool(4);
    std::vector<std::future<Result<void>>> results;
    const std::string base_url = server.base_url();
    for (int i = 0; i < 6; ++i) {
        results.push_back(asio::co_spawn(
            asio::make_strand(pool),
            [base_url, i]() -> asio::awaitable<Result<void>> {
                SessionNotification target = notification();
                // Distinct 32-character keys, such as 31 'a' then '3' for i = 3, give each reply
                // its own mutation id.
                target.notification_key = std::string(31, 'a') + std::to_string(i);
                co_return co_await submit_notification_reply(base_url, target, "reply");
            },
            asio::use_future));
    }
    for (auto& result : results) {
        Result<void> done = result.get();
        EXPECT_TRUE(done) << (done ? "" : done.error().report());
    }
    pool.join();
    EXPECT_EQ(server.calls(), 6u);
}

// An empty frame, a mark, a bare command, an exact reply and command_1 all get 2 s; the limit
// becomes 90 s only once command_2 is set.
TEST(CommandAckTimeout, NinetySecondsOnlyForCommand2)
{
    ClientFrame frame;
    EXPECT_EQ(command_ack_timeout(frame), std::chrono::seconds(2));
    frame.mutable_client_mark();
    EXPECT_EQ(command_ack_timeout(frame), std::chrono::seconds(2));
    frame.mutable_client_command();
    EXPECT_EQ(command_ack_timeout(frame), std::chrono::seconds(2));
    frame.mutable_client_command()->mutable_exact_session_reply();
    EXPECT_EQ(command_ack_timeout(frame), std::chrono::seconds(2));
    frame.mutable_client_command()->mutable_command_1();
    EXPECT_EQ(command_ack_timeout(frame), std::chrono::seconds(2));
    frame.mutable_client_command()->mutable_command_2();
    EXPECT_EQ(command_ack_timeout(frame), std::chrono::seconds(90));
}

TEST(BuildExactSessionReply, SameIdForEveryDeliveryOfOneNotification)
{
    // Different texts for one notification give the same id, since the id depends on the
    // notification and not on the text.
    Result<ClientFrame> first = build_exact_session_reply(notification(), "a");
    Result<ClientFrame> second = build_exact_session_reply(notification(), "b");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->client_command().exact_session_reply().client_mutation_id(), REPLY_ID);
    EXPECT_EQ(second->client_command().exact_session_reply().client_mutation_id(), REPLY_ID);
    Result<ClientFrame> none = build_exact_session_reply(notification(std::nullopt), "a");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "session has no supported exact assistant reply surface");
}

// The H3 attempt fails against this server, and the reply still succeeds with exactly one call
// recorded, the H2 one.
TEST_F(Submission, WithAPinTheH3AttemptFailsAndH2CarriesTheReply)
{
    // A readable certificate state gives a pin, so the list is [H3, H2].
    testing::write_file(dir / "cp.h3-local-cert.json",
                        R"({"certificate_der_base64":"MIIBAQID","private_key_der_base64":"MIIEAAEC"})");
    GrpcTestServer server([&](GrpcTestCall& call) {
        call.read();
        call.write(ack(REPLY_ID, true));
        call.wait_cancelled();
    });
    Result<void> done = submit(server.base_url());
    EXPECT_TRUE(done) << (done ? "" : done.error().report());
    EXPECT_EQ(server.calls(), 1u);
}

TEST_F(Submission, CancellingTheSubmissionCancelsTheCall)
{
    std::atomic<bool> got_command = false;
    std::atomic<bool> saw_cancel = false;
    GrpcTestServer server([&](GrpcTestCall& call) {
        // Sending the head first lets the submission pass its head step and sit waiting for the
        // ack when the abort comes.
        call.send_initial_metadata();
        call.read();
        got_command = true;
        call.wait_cancelled();
        saw_cancel = true;
    });
    asio::io_context io;
    asio::cancellation_signal abort;
    const std::string base_url = server.base_url();
    auto submitted = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> {
            const SessionNotification target = notification();
            (void)co_await submit_notification_reply(base_url, target, "hi");
            co_return true;
        },
        asio::bind_cancellation_slot(abort.slot(), asio::use_future));
    asio::steady_timer poll(io);
    // Polls every 5 ms and emits terminal cancellation only after the server has the command, so
    // the cancel hits an open call.
    std::function<void()> check = [&] {
        if (got_command) {
            abort.emit(asio::cancellation_type::terminal);
            return;
        }
        poll.expires_after(std::chrono::milliseconds(5));
        poll.async_wait([&](boost::system::error_code) { check(); });
    };
    check();
    // Returns once the submission has ended and no poll timer is pending.
    io.run();
    // As every cancelled operation of the runtime ends: the notification task ends quietly on it.
    try {
        // get rethrows the coroutine's end, so a cancelled submission arrives as a system_error
        // with operation_aborted.
        submitted.get();
        ADD_FAILURE() << "the cancelled submission completed";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    server.wait_scripts_done();
    // The server saw its call cancelled, not merely abandoned by the client.
    EXPECT_TRUE(saw_cancel);
}

} // namespace
} // namespace korvex
