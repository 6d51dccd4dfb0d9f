// open_h3_session: the gRPC channel over HTTP/3 with the pairing token, against quic-go's HTTP/3
// server, our own nghttp3 peer and a local HTTP server for the token.

#include "realtime/transport/h3_session.hpp"

#include "common/background_runtime.hpp"
#include "common/h3_test_peer.hpp"
#include "common/http_test_server.hpp"
#include "common/pairing_token_samples.hpp"
#include "common/reply_samples.hpp"
#include "common/stalled_lookup.hpp"
#include "common/test_certificate.hpp"
#include "common/test_support.hpp"
#include "realtime/frame_codec.hpp"
#include "realtime/transport/grpc_channel.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

using testing::BackgroundRuntime;
using testing::chain_text;
using testing::H3PeerProgram;
using testing::H3TestPeer;
using testing::hex_of;
using testing::HttpTestServer;
using testing::json_reply;
using testing::make_test_certificate;
using testing::PAIRING_TOKEN_PATH;
using testing::StalledLookup;
using testing::TempDir;
using testing::TestCertificate;
using testing::WithoutProxies;

// Tests open_h3_session end to end. Each Attempt runs its own token server, proxy guard and
// runtime, and builds a SessionEndpoint aimed at an H3TestPeer. The pairing-token fetch comes
// before any QUIC traffic. The pinned handshake then carries reply_frame as the first gRPC
// message, and the returned call's responses stream reads the peer's scripted frames, trailers or
// status. The peer logs SNI, ALPN, headers, messages and stream ends as text lines, which the
// tests read through saw, saw_prefix and records. Failure rows check the leading entries of the
// error chain and that the token never appears.
const std::string& MUTATION_ID = testing::SAMPLE_MUTATION_ID;

// The open limit of a call whose outcome is not the time-out: the program's 250 ms would turn a
// slow or loaded machine's late answer into "timed out".
constexpr std::chrono::seconds UNHURRIED_OPEN{30};

// The one frame every test opens with; its client_mutation_id is MUTATION_ID, which the peer's
// scripted acks echo.
ClientFrame reply_frame()
{
    ClientFrame frame;
    auto* reply = frame.mutable_client_command()->mutable_exact_session_reply();
    reply->set_notification_key("0123456789abcdef0123456789abcdef");
    reply->set_thread_id("thread-1");
    reply->set_text("yes, go on");
    reply->set_assistant_surface("codex");
    reply->set_client_mutation_id(std::string(MUTATION_ID));
    return frame;
}

// Encodes a frame for comparison with the peer's logged message; a failed encode is recorded as a
// test failure, but the bytes written so far are still returned.
std::string encoded(const ClientFrame& frame)
{
    std::string bytes;
    EXPECT_TRUE(encode_client_frame(frame, bytes).has_value());
    return bytes;
}

// Members are built in declaration order: the proxy guard, then the token server, then the
// runtime. They are destroyed in reverse, so the runtime ends first, while the server is still
// alive.
struct Attempt {
    explicit Attempt(std::string token_body = R"({"pairingTokenId":"id-1","pairingToken":"token-1"})", int status = 200)
    {
        token_server.respond(std::string(PAIRING_TOKEN_PATH), json_reply(std::move(token_body), status));
    }
    // The gRPC URL uses the numeric loopback host, the base URL points at the token server, and
    // the pin comes from the certificate passed in, which may differ from the one the peer serves.
    SessionEndpoint endpoint(std::uint16_t port, const TestCertificate& pinned) const
    {
        return SessionEndpoint{.transport = SessionTransportKind::H3,
                               .grpc_url = "https://127.0.0.1:" + std::to_string(port) + "/",
                               .base_url = token_server.url(),
                               .certificate_pin = pinned.pin()};
    }
    WithoutProxies no_proxies;
    HttpTestServer token_server;
    BackgroundRuntime runtime;
};

TEST(OpenH3Session, OpensTheCallWithThePairingTokenAndKeepsTheRequestStreamOpen)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    // The peer answers with an ack for "other" and then one for MUTATION_ID, so the test can see
    // that both reach the caller in order.
    H3TestPeer peer(dir / "peer", certificate, {testing::command_ack_bytes("other"), testing::command_ack_bytes(MUTATION_ID)});
    Attempt attempt;
    auto call = attempt.runtime.await(open_h3_session(attempt.endpoint(peer.port(), certificate), reply_frame(), UNHURRIED_OPEN));
    ASSERT_TRUE(call.has_value()) << call.error().report();

    // The peer logs each message as hex, so this shows the first message is exactly the encoded
    // reply frame.
    EXPECT_TRUE(peer.saw("message " + hex_of(encoded(reply_frame()))));
    EXPECT_TRUE(peer.saw("sni localhost"));
    EXPECT_TRUE(peer.saw("alpn h3"));
    EXPECT_TRUE(peer.saw("request POST /korvex.v1.KorvexRealtime/Session"));
    // The authority is the numeric host and port from grpc_url, while SNI, checked above, is still
    // "localhost".
    EXPECT_TRUE(peer.saw("header :authority: 127.0.0.1:" + std::to_string(peer.port())));
    // Built from the default token body of Attempt, "id-1" and "token-1".
    EXPECT_TRUE(peer.saw("header authorization: Bearer id-1.token-1"));
    EXPECT_TRUE(peer.saw("header content-type: application/grpc"));
    EXPECT_TRUE(peer.saw("header te: trailers"));

    // next() yields an error status, an empty value at the clean end, or a frame.
    auto first = attempt.runtime.await(call->responses.next());
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ((*first)->command_ack().client_mutation_id(), "other");
    auto second = attempt.runtime.await(call->responses.next());
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ((*second)->command_ack().client_mutation_id(), MUTATION_ID);
    EXPECT_TRUE((*second)->command_ack().accepted());
    // No "end" line means the client kept its request stream open after the first message.
    for (const auto& line : peer.records()) {
        EXPECT_FALSE(line.starts_with("end")) << "the request stream ended early: " << line;
    }
    ASSERT_EQ(attempt.token_server.requests().size(), 1u);

    // Replacing the call with an error value drops the open call, which the peer sees as a stream
    // reset.
    call = fail("released");
    EXPECT_TRUE(peer.saw_prefix("end reset"));
}

TEST(OpenH3Session, TrailersEndTheCallAfterItsMessages)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    // In "trailers" mode the peer sends one ack and then trailers that end the response.
    H3TestPeer peer(dir / "peer", certificate, {testing::command_ack_bytes(MUTATION_ID)}, "trailers", H3PeerProgram::nghttp3);
    Attempt attempt;
    auto call = attempt.runtime.await(open_h3_session(attempt.endpoint(peer.port(), certificate), reply_frame(), UNHURRIED_OPEN));
    ASSERT_TRUE(call.has_value()) << call.error().report();
    auto ack = attempt.runtime.await(call->responses.next());
    ASSERT_TRUE(ack.has_value() && ack->has_value());
    EXPECT_EQ((*ack)->command_ack().client_mutation_id(), MUTATION_ID);
    auto end = attempt.runtime.await(call->responses.next());
    ASSERT_TRUE(end.has_value());
    // An empty value after the trailers marks a clean end, not an error.
    EXPECT_FALSE(end->has_value());
    EXPECT_TRUE(peer.saw("header authorization: Bearer id-1.token-1"));
}

TEST(OpenH3Session, AnErrorInTrailersIsTheReadsStatus)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    // With no messages, the status carried in the trailers becomes the error of the first read.
    H3TestPeer peer(dir / "peer", certificate, {}, "trailers-error", H3PeerProgram::nghttp3);
    Attempt attempt;
    auto call = attempt.runtime.await(open_h3_session(attempt.endpoint(peer.port(), certificate), reply_frame(), UNHURRIED_OPEN));
    ASSERT_TRUE(call.has_value()) << call.error().report();
    auto read = attempt.runtime.await(call->responses.next());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), (GrpcStatus{GrpcCode::Internal, "peer failed"}));
}

// Each failure names its step; none shows the token.
TEST(OpenH3Session, FailsWithTheStepThatFailed)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    const auto other = make_test_certificate("localhost");
    struct Case {
        std::string name;
        std::function<SessionEndpoint(Attempt&)> endpoint;
        // The leading entries the error chain must start with, in order; longer chains still pass.
        std::vector<std::string> chain_start;
        bool peer_sees_no_request = false;
    };
    H3TestPeer answering(dir / "answering", certificate, {testing::command_ack_bytes(MUTATION_ID)});
    H3TestPeer silent(dir / "silent", certificate, {}, "silent");
    H3TestPeer refusing(dir / "refusing", certificate, {}, "trailers-only", H3PeerProgram::nghttp3);
    H3TestPeer unavailable(dir / "unavailable", certificate, {}, "status-503", H3PeerProgram::nghttp3);
    H3TestPeer not_grpc(dir / "not-grpc", certificate, {}, "not-grpc", H3PeerProgram::nghttp3);
    H3TestPeer huge_head(dir / "huge-head", certificate, {}, "huge-head", H3PeerProgram::nghttp3);
    H3TestPeer going_away(dir / "goaway", certificate, {}, "goaway", H3PeerProgram::nghttp3);
    // The peer is destroyed at the end of this scope, so nothing listens on its port, and that row
    // expects the open limit rather than an immediate refusal.
    std::uint16_t no_listener = 0;
    {
        H3TestPeer gone(dir / "gone", certificate);
        no_listener = gone.port();
    }
    const std::vector<Case> cases = {
        {"bad URL",
         [&](Attempt& a) {
             auto e = a.endpoint(answering.port(), certificate);
             e.grpc_url = "not a url";
             return e;
         },
         {"parse local H3 gRPC endpoint"}},
        {"no pin",
         [&](Attempt& a) {
             auto e = a.endpoint(answering.port(), certificate);
             e.certificate_pin.reset();
             return e;
         },
         {"local H3 certificate pin missing"}},
        {"bad pin",
         [&](Attempt& a) {
             auto e = a.endpoint(answering.port(), certificate);
             // Two hex digits are too short; the chain carries the endpoint step first and the pin
             // error second.
             e.certificate_pin = "sha256:00";
             return e;
         },
         {"build pinned local H3 client endpoint", "H3 certificate pin must be sha256-prefixed or raw 64-character hex"}},
        {"no listener",
         [&](Attempt& a) { return a.endpoint(no_listener, certificate); },
         {"local H3 Session open timed out", "deadline has elapsed"}},
        {"another certificate",
         [&](Attempt& a) { return a.endpoint(answering.port(), other); },
         {"submit local H3 Session command"},
         true},
        {"never answers",
         [&](Attempt& a) { return a.endpoint(silent.port(), certificate); },
         {"local H3 Session open timed out", "deadline has elapsed"}},
        {"trailers-only refusal",
         [&](Attempt& a) { return a.endpoint(refusing.port(), certificate); },
         {"submit local H3 Session command", "gRPC status PermissionDenied: denied"}},
        {"HTTP 503",
         [&](Attempt& a) { return a.endpoint(unavailable.port(), certificate); },
         {"submit local H3 Session command", "gRPC status Unavailable: HTTP status code 503"}},
        {"not gRPC",
         [&](Attempt& a) { return a.endpoint(not_grpc.port(), certificate); },
         {"submit local H3 Session command", "gRPC status Unknown: invalid content-type: \"text/plain\""}},
        // A hostile or departing server fails the attempt at once, not by the open limit.
        {"endless head",
         [&](Attempt& a) { return a.endpoint(huge_head.port(), certificate); },
         {"submit local H3 Session command", "gRPC status Unavailable: HTTP/3 response header block exceeds 65536 bytes"}},
        {"GOAWAY naming the request",
         [&](Attempt& a) { return a.endpoint(going_away.port(), certificate); },
         {"submit local H3 Session command",
          "gRPC status Unavailable: HTTP/3 request not processed: the server is going away (GOAWAY)"}},
    };
    for (const auto& c : cases) {
        // Only the rows that expect the time-out meet the program's own limit.
        const bool times_out = c.chain_start.front() == "local H3 Session open timed out";
        Attempt attempt;
        auto call = attempt.runtime.await(
            open_h3_session(c.endpoint(attempt), reply_frame(), times_out ? H3_SESSION_OPEN_LIMIT : UNHURRIED_OPEN));
        ASSERT_FALSE(call.has_value()) << c.name;
        const auto chain = call.error().chain();
        ASSERT_GE(chain.size(), c.chain_start.size()) << c.name << ": " << call.error().report();
        for (std::size_t i = 0; i < c.chain_start.size(); ++i) {
            EXPECT_EQ(chain[i], c.chain_start[i]) << c.name << ": " << call.error().report();
        }
        EXPECT_EQ(chain_text(call.error()).find("token-1"), std::string::npos) << call.error().report();
    }
    // Every row aimed at the answering peer fails before a request, including the one pinning
    // another certificate, so its log must hold no request line.
    for (const auto& line : answering.records()) {
        EXPECT_FALSE(line.starts_with("request")) << "sent despite another certificate: " << line;
    }
}

// The open limit covers the look-up of a host name: a look-up that does not answer is left behind
// at the limit (the runtime ends without waiting for it), while the answer of one that does is
// where the call goes.
TEST(OpenH3Session, TheOpenLimitCoversTheLookUpOfTheHost)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    H3TestPeer peer(dir / "peer", certificate, {testing::command_ack_bytes(MUTATION_ID)});
    const std::vector<boost::asio::ip::address> loopback{boost::asio::ip::make_address("127.0.0.1")};
    auto named_endpoint = [&](const Attempt& attempt) {
        SessionEndpoint endpoint = attempt.endpoint(peer.port(), certificate);
        // A host name replaces the numeric host, so the open must first resolve it through the
        // supplied lookup, which answers with loopback.
        endpoint.grpc_url = "https://control-plane.test:" + std::to_string(peer.port()) + "/";
        return endpoint;
    };
    {
        StalledLookup answered;
        // Answered in advance, so the lookup returns at once and the call reaches the peer.
        answered.answer();
        Attempt attempt;
        auto call = attempt.runtime.await(
            open_h3_session(named_endpoint(attempt), reply_frame(), UNHURRIED_OPEN, answered.lookup(loopback)));
        ASSERT_TRUE(call.has_value()) << call.error().report();
    }
    // Declared outside the runtime's scope so that the lookup outlives the runtime and can be
    // answered only after the runtime has ended.
    StalledLookup stalled;
    {
        Attempt attempt;
        auto call = attempt.runtime.await(
            open_h3_session(named_endpoint(attempt), reply_frame(), H3_SESSION_OPEN_LIMIT, stalled.lookup(loopback)));
        ASSERT_FALSE(call.has_value());
        EXPECT_EQ(call.error().chain(), (std::vector<std::string>{"local H3 Session open timed out", "deadline has elapsed"}));
    } // the runtime ends here, with the look-up still under way
    // The abandoned lookup has not returned; once answered, it returns exactly once, which
    // eventually() polls for.
    EXPECT_EQ(stalled.returns(), 0);
    stalled.answer();
    EXPECT_TRUE(testing::eventually([&] { return stalled.returns() == 1; }));
}

TEST(OpenH3Session, EndlessTrailersFailTheReadInsteadOfFillingMemory)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    // In this mode the trailer block outgrows the 65536-byte cap, so the read fails with
    // Unavailable instead of buffering it.
    H3TestPeer peer(dir / "peer", certificate, {}, "huge-trailers", H3PeerProgram::nghttp3);
    Attempt attempt;
    auto call = attempt.runtime.await(open_h3_session(attempt.endpoint(peer.port(), certificate), reply_frame(), UNHURRIED_OPEN));
    ASSERT_TRUE(call.has_value()) << call.error().report();
    auto read = attempt.runtime.await(call->responses.next());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), (GrpcStatus{GrpcCode::Unavailable, "HTTP/3 response header block exceeds 65536 bytes"}));
}

TEST(OpenH3Session, ATokenFailurePassesThroughBeforeAnyQuicTraffic)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    H3TestPeer peer(dir / "peer", certificate, {testing::command_ack_bytes(MUTATION_ID)});
    {
        // A 404 from the token server fails the open at the token step.
        Attempt attempt("not found", 404);
        auto call = attempt.runtime.await(open_h3_session(attempt.endpoint(peer.port(), certificate), reply_frame()));
        ASSERT_FALSE(call.has_value());
        EXPECT_EQ(call.error().message(), "local H3 pairing token request failed");
    }
    {
        // The escaped \n decodes to a real line feed, which passes JSON decoding but fails the
        // metadata check.
        Attempt attempt(R"({"pairingTokenId":"id-1","pairingToken":"line\nfeed"})");
        auto call = attempt.runtime.await(open_h3_session(attempt.endpoint(peer.port(), certificate), reply_frame()));
        ASSERT_FALSE(call.has_value());
        EXPECT_EQ(call.error().message(), "build local H3 authorization metadata");
        EXPECT_EQ(chain_text(call.error()).find("feed"), std::string::npos);
    }
    // Neither attempt reached the peer, so it logged nothing at all.
    EXPECT_TRUE(peer.records().empty());
}

} // namespace
} // namespace korvex
