// The HTTP/3 client connection against quic-go's HTTP/3 server.

#include "common/background_runtime.hpp"
#include "common/grpc_framing.hpp"
#include "common/h3_request_samples.hpp"
#include "common/h3_test_peer.hpp"
#include "common/http_headers.hpp"
#include "common/test_certificate.hpp"
#include "common/test_support.hpp"
#include "support/h3_connection.hpp"
#include "support/pending_releases.hpp"
#include "support/quic_endpoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace korvex {
namespace {

namespace asio = boost::asio;
using testing::BackgroundRuntime;
using testing::eventually;
using testing::grpc_message;
using testing::H3PeerProgram;
using testing::H3TestPeer;
using testing::header;
using testing::hex_of;
using testing::make_test_certificate;
using testing::request_headers;
using testing::TempDir;
using testing::TestCertificate;

// Every TLS client config built in this file uses this one priority string from the test support.
constexpr std::string_view PRIORITY = testing::QUIC_TLS_PRIORITY;

// Certificate verifier that pins one certificate: a server certificate is accepted only when its
// DER bytes equal the pinned bytes exactly. Each call is counted, so a test can check how many
// handshakes reached verification.
class AcceptOnly : public QuicCertificateVerifier {
public:
    explicit AcceptOnly(std::string der) : der_(std::move(der)) {}
    bool accept_server_certificate(std::span<const std::uint8_t> der) const override
    {
        // The count goes up before the comparison, so rejected certificates are counted too. The
        // test with another certificate relies on that to see exactly one call.
        ++calls;
        return std::string_view(reinterpret_cast<const char*>(der.data()), der.size()) == der_;
    }
    // It is mutable because accept_server_certificate is const. It is atomic so the test body can
    // read the count without racing the calls made during the handshake.
    mutable std::atomic<int> calls{0};

private:
    std::string der_;
};

struct Client {
    Client(BackgroundRuntime& runtime, const TestCertificate& pinned, std::uint16_t port, QuicTransportSettings transport = {})
        : verifier(std::make_shared<AcceptOnly>(pinned.der))
    {
        auto tls = QuicTlsClientConfig::create(PRIORITY, {"h3"}, verifier);
        // EXPECT is used because a constructor cannot return early through ASSERT.
        EXPECT_TRUE(tls.has_value());
        // Port 0 lets the system pick a free local port.
        auto bound = QuicClientEndpoint::bind(runtime.executor(), "127.0.0.1", 0);
        EXPECT_TRUE(bound.has_value());
        endpoint = *bound;
        // The transport settings default to an empty QuicTransportSettings; LongStreamsNeverStall
        // passes small flow-control windows here.
        endpoint->set_default_client_config(*tls, transport);
        // Constructing the connection awaits nothing; each test starts the handshake itself
        // through connect() or open_request().
        connection = std::make_unique<H3Connection>(endpoint, "127.0.0.1", port, "localhost");
    }
    std::shared_ptr<AcceptOnly> verifier;
    std::shared_ptr<QuicClientEndpoint> endpoint;
    std::unique_ptr<H3Connection> connection;
};

// Reads parts until one of `kind` (or the end, or an error) and gathers the data on the way.
struct Read {
    std::vector<HttpResponsePart> parts;
    std::string data;
    std::optional<Error> error;
};
// Awaits parts one by one, keeping every part and appending each data part's bytes to data. It
// stops on an error, keeping the parts gathered so far, or on the end part, or on a part of the
// requested kind once at least data_wanted bytes have arrived. With kind headers and the default
// 0, it returns at the first headers part.
Read read_until(BackgroundRuntime& runtime, HttpStream& stream, HttpResponsePart::Kind kind, std::size_t data_wanted = 0)
{
    Read read;
    for (;;) {
        auto part = runtime.await(stream.next());
        if (!part) {
            read.error = part.error();
            return read;
        }
        if (part->kind == HttpResponsePart::Kind::data) {
            read.data += part->data;
        }
        // The kind is copied before the part is moved into the vector, so nothing reads the
        // moved-from part.
        const auto got = part->kind;
        read.parts.push_back(std::move(*part));
        // An end part stops the loop whatever data_wanted is, so a body shorter than the target
        // returns instead of waiting forever.
        if (got == HttpResponsePart::Kind::end || (got == kind && read.data.size() >= data_wanted)) {
            return read;
        }
    }
}

// The peer holds three responses, one of them empty. Headers arrive before the client sends
// anything, and a message and the responses flow both ways while the request stays open. The
// stream ends only when its handle is released.
TEST(H3Connection, CarriesAnOpenRequestStreamBothWays)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    H3TestPeer peer(dir / "peer", certificate, {"first", "", "third"});
    BackgroundRuntime runtime;
    Client client(runtime, certificate, peer.port());

    auto opened = runtime.await(client.connection->open_request(request_headers(peer.port())));
    ASSERT_TRUE(opened.has_value()) << opened.error().report();
    auto& stream = **opened;
    // Kind headers with no byte target returns at the first headers part.
    const auto head = read_until(runtime, stream, HttpResponsePart::Kind::headers);
    ASSERT_FALSE(head.error) << head.error->report();
    ASSERT_EQ(head.parts.back().kind, HttpResponsePart::Kind::headers);
    EXPECT_EQ(header(head.parts.back().headers, ":status"), "200");
    EXPECT_EQ(header(head.parts.back().headers, "content-type"), "application/grpc");

    stream.send(grpc_message("command"));
    // The message arrives while the request stream stays open.
    EXPECT_TRUE(peer.saw("message " + hex_of("command")));
    // The target is the sum of the three framed sizes, so the read returns only once all three
    // responses, the empty one included, have arrived.
    const auto body = read_until(runtime, stream, HttpResponsePart::Kind::data,
                                 grpc_message("first").size() + grpc_message("").size() + grpc_message("third").size());
    ASSERT_FALSE(body.error) << body.error->report();
    EXPECT_EQ(body.data, grpc_message("first") + grpc_message("") + grpc_message("third"));
    // No record starting with "end" means neither a fin nor a reset has reached the server while
    // the stream is still held.
    for (const auto& line : peer.records()) {
        EXPECT_FALSE(line.starts_with("end")) << line;
    }

    EXPECT_TRUE(peer.saw("sni localhost"));
    EXPECT_TRUE(peer.saw("alpn h3"));
    EXPECT_TRUE(peer.saw("request POST /korvex.v1.KorvexRealtime/Session"));
    EXPECT_TRUE(peer.saw("header :authority: 127.0.0.1:" + std::to_string(peer.port())));
    EXPECT_TRUE(peer.saw("header content-type: application/grpc"));
    EXPECT_TRUE(peer.saw("header te: trailers"));
    // The authorization value carries non-ASCII bytes and a double space, and the peer must have
    // recorded it byte for byte.
    EXPECT_TRUE(peer.saw("header authorization: Bearer id-1.t\xC3\xA9ken with  spaces"));
    // Exactly one verification means one handshake served both the headers and the exchanged
    // messages.
    EXPECT_EQ(client.verifier->calls.load(), 1);

    // Releasing the stream resets it: the server's call ends long before any idle time-out.
    opened->reset();
    // Only the prefix is checked, so any detail after "end reset" in the record is ignored.
    EXPECT_TRUE(peer.saw_prefix("end reset"));
}

// A second connection on the fixture's endpoint, addressed by the name "localhost" instead of a
// literal address; only the handshake is awaited.
TEST(H3Connection, ResolvesAHostName)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    H3TestPeer peer(dir / "peer", certificate, {"ack"});
    BackgroundRuntime runtime;
    Client client(runtime, certificate, peer.port());
    H3Connection by_name(client.endpoint, "localhost", peer.port(), "localhost");
    auto connected = runtime.await(by_name.connect());
    ASSERT_TRUE(connected.has_value()) << connected.error().report();
}

// Two messages, then finish(): the peer must record a fin. The server's fin, with no trailers,
// must still turn into an end part after the headers and the single ack.
TEST(H3Connection, FinishEndsTheRequestAndAFinWithoutTrailersEndsTheResponse)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    H3TestPeer peer(dir / "peer", certificate, {"ack"});
    BackgroundRuntime runtime;
    Client client(runtime, certificate, peer.port());

    auto opened = runtime.await(client.connection->open_request(request_headers(peer.port())));
    ASSERT_TRUE(opened.has_value()) << opened.error().report();
    (*opened)->send(grpc_message("one"));
    (*opened)->send(grpc_message("two"));
    (*opened)->finish();
    // Reading to the end gathers the headers part, the ack's data and the end part.
    const auto all = read_until(runtime, **opened, HttpResponsePart::Kind::end);
    ASSERT_FALSE(all.error) << all.error->report();
    EXPECT_EQ(all.parts.front().kind, HttpResponsePart::Kind::headers);
    EXPECT_EQ(all.parts.back().kind, HttpResponsePart::Kind::end);
    EXPECT_EQ(all.data, grpc_message("ack"));
    EXPECT_TRUE(peer.saw("message " + hex_of("two")));
    EXPECT_TRUE(peer.saw("end fin"));
}

// With 100,000-byte stream windows and 200,000-byte connection windows, two 4,000,000-byte
// responses and three 3,000,000-byte requests can only finish if both sides keep granting credit
// while the other direction is busy.
TEST(H3Connection, LongStreamsNeverStall)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    // Far beyond the receive windows on either side.
    const std::string big(4'000'000, 'x');
    H3TestPeer peer(dir / "peer", certificate, {big, big});
    BackgroundRuntime runtime;
    QuicTransportSettings small;
    small.stream_window = 100'000;
    small.connection_window = 200'000;
    Client client(runtime, certificate, peer.port(), small);

    auto opened = runtime.await(client.connection->open_request(request_headers(peer.port())));
    ASSERT_TRUE(opened.has_value()) << opened.error().report();
    const std::string sent(3'000'000, 'y');
    for (std::size_t offset = 0; offset < 3; ++offset) {
        (*opened)->send(grpc_message(sent));
    }
    // Two framed copies of big. The read stops at this target, and the size must match it exactly.
    const std::size_t wanted = 2 * grpc_message(big).size();
    const auto body = read_until(runtime, **opened, HttpResponsePart::Kind::data, wanted);
    ASSERT_FALSE(body.error) << body.error->report();
    EXPECT_EQ(body.data.size(), wanted);
    // The sends are not awaited, so the peer's count of three "message " records is polled for up
    // to 30 seconds.
    EXPECT_TRUE(eventually(
        [&] {
            const auto lines = peer.records();
            return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("message "); }) == 3;
        },
        std::chrono::seconds(30)));
}

// Two certificates are made separately for the same name. The peer serves one while the client
// pins the other, so the byte comparison in AcceptOnly rejects the server.
TEST(H3Connection, AnotherCertificateFailsTheHandshakeAndSendsNoRequest)
{
    TempDir dir;
    const auto served = make_test_certificate("localhost");
    const auto pinned = make_test_certificate("localhost");
    H3TestPeer peer(dir / "peer", served);
    BackgroundRuntime runtime;
    Client client(runtime, pinned, peer.port());

    auto connected = runtime.await(client.connection->connect());
    ASSERT_FALSE(connected.has_value());
    // The failure must carry the handshake's own alert text, not a generic connection error.
    EXPECT_NE(connected.error().message().find("TLS alert 42"), std::string::npos) << connected.error().report();
    // Every later request fails the same way, without a second handshake.
    auto again = runtime.await(client.connection->open_request(request_headers(peer.port())));
    ASSERT_FALSE(again.has_value());
    // The verifier count stays at 1 after the second request, so the failed connect is kept and
    // not retried.
    EXPECT_EQ(client.verifier->calls.load(), 1);
    // The peer got far enough to record the server name, yet no request record may follow.
    EXPECT_TRUE(peer.saw("sni localhost"));
    for (const auto& line : peer.records()) {
        EXPECT_FALSE(line.starts_with("request")) << line;
    }
}

// The peer holds no responses. Destroying the H3Connection while a stream handle is still held
// must reset the server's call and fail the stream's next read.
TEST(H3Connection, ReleasingTheConnectionEndsTheServersCall)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    H3TestPeer peer(dir / "peer", certificate, {}, "silent");
    BackgroundRuntime runtime;
    auto client = std::make_unique<Client>(runtime, certificate, peer.port());

    auto opened = runtime.await(client->connection->open_request(request_headers(peer.port())));
    ASSERT_TRUE(opened.has_value()) << opened.error().report();
    (*opened)->send(grpc_message("command"));
    EXPECT_TRUE(peer.saw("message " + hex_of("command")));
    // Only the connection is released; opened still owns its HttpStream.
    client->connection.reset();
    // The stream handle still exists: its next read reports the closed connection.
    auto part = runtime.await((*opened)->next());
    EXPECT_FALSE(part.has_value());
    EXPECT_TRUE(peer.saw_prefix("end reset"));
}

// The end of the process: calls let go of just before the runtime stops are still closed on the
// wire, as the companion's exit does it (flush, then stop).
TEST(H3Connection, ReleasesReachTheServerBeforeTheRuntimeStops)
{
    // Eight separate endpoints and connections, each carrying one call.
    constexpr int CALLS = 8;
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    H3TestPeer peer(dir / "peer", certificate, {}, "silent");
    auto verifier = std::make_shared<AcceptOnly>(certificate.der);
    auto tls = QuicTlsClientConfig::create(PRIORITY, {"h3"}, verifier);
    ASSERT_TRUE(tls.has_value());
    std::vector<std::unique_ptr<H3Connection>> connections;
    std::vector<std::unique_ptr<HttpStream>> streams;
    {
        // Every endpoint runs on this io_context on its own thread. The work guard keeps run()
        // from returning while nothing is queued.
        asio::io_context workers;
        auto guard = asio::make_work_guard(workers);
        std::jthread thread([&] { workers.run(); });
        // Destruction runs in reverse: the runtime ends first, then the jthread joins the stopped
        // workers, then the guard and the io_context go.
        BackgroundRuntime runtime; // the test awaits from here; the connections live on the workers
        for (int i = 0; i < CALLS; ++i) {
            auto bound = QuicClientEndpoint::bind(workers.get_executor(), "127.0.0.1", 0);
            ASSERT_TRUE(bound.has_value());
            (*bound)->set_default_client_config(*tls, {});
            auto& connection =
                connections.emplace_back(std::make_unique<H3Connection>(*bound, "127.0.0.1", peer.port(), "localhost"));
            // The connection lives on the workers' executor, yet its open_request is awaited
            // through the separate runtime.
            auto opened = runtime.await(connection->open_request(request_headers(peer.port())));
            ASSERT_TRUE(opened.has_value()) << opened.error().report();
            (*opened)->send(grpc_message("call " + std::to_string(i)));
            // Waiting for each message makes sure every call is live on the server before any is
            // released.
            EXPECT_TRUE(peer.saw("message " + hex_of("call " + std::to_string(i))));
            streams.push_back(std::move(*opened));
        }
        // Let go of every call, response stream first, and end the runtime at once.
        for (int i = 0; i < CALLS; ++i) {
            // For each call, the stream is released before its connection.
            streams[i].reset();
            connections[i].reset();
        }
        // Waits up to 10 seconds for the queued releases to go out on the wire. Stopping the
        // workers first could leave them unsent.
        EXPECT_TRUE(flush_pending_releases(std::chrono::seconds(10)));
        workers.stop();
    }
    // The peer must record one "end " line per call; this is polled for up to 10 seconds after the
    // workers are gone.
    EXPECT_TRUE(eventually(
        [&] {
            const auto records = peer.records();
            return std::count_if(records.begin(), records.end(), [](const auto& line) { return line.starts_with("end "); }) ==
                   CALLS;
        },
        std::chrono::seconds(10)))
        << "the server still holds some calls";
}

// A server that resets only its response side, while the request body is still open, ends the
// read with an error instead of leaving the reader waiting for a stream close that never comes.
TEST(H3Connection, AResetResponseFailsTheReadWhileTheRequestStaysOpen)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    BackgroundRuntime runtime;
    // An nghttp3-based peer running in "reset" mode, with no responses.
    H3TestPeer peer(dir / "reset", certificate, {}, "reset", H3PeerProgram::nghttp3);
    Client client(runtime, certificate, peer.port());
    auto opened = runtime.await(client.connection->open_request(request_headers(peer.port())));
    ASSERT_TRUE(opened.has_value()) << opened.error().report();
    // Reading to the end must return an error naming the server's reset, not an end part.
    const auto all = read_until(runtime, **opened, HttpResponsePart::Kind::end);
    ASSERT_TRUE(all.error);
    EXPECT_NE(all.error->message().find("reset by the server"), std::string::npos) << all.error->report();
}

// A failure while setting up HTTP/3 inside the handshake is reported as itself, not as the
// library's bare "callback failure".
TEST(H3Connection, TooFewUnidirectionalStreamsFailWithTheirOwnReason)
{
    TempDir dir;
    const auto certificate = make_test_certificate("localhost");
    BackgroundRuntime runtime;
    // An nghttp3-based peer in "two-uni-streams" mode. The handshake must fail with a message
    // about too few unidirectional streams.
    H3TestPeer peer(dir / "uni", certificate, {}, "two-uni-streams", H3PeerProgram::nghttp3);
    Client client(runtime, certificate, peer.port());
    auto connected = runtime.await(client.connection->connect());
    ASSERT_FALSE(connected.has_value());
    EXPECT_NE(connected.error().message().find("too few unidirectional streams"), std::string::npos)
        << connected.error().report();
}

TEST(H3Connection, AnIpv6ServerIsOutOfReachOfAnIpv4Endpoint)
{
    const auto certificate = make_test_certificate("localhost");
    BackgroundRuntime runtime;
    Client client(runtime, certificate, 443);
    H3Connection v6(client.endpoint, "::1", 443, "localhost");
    auto opened = runtime.await(v6.open_request(request_headers(443)));
    ASSERT_FALSE(opened.has_value());
}

} // namespace
} // namespace korvex
