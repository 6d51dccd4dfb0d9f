// What an HTTP client connection promises on the response side (support/http_connection.hpp),
// written once and run against both connections, each against a scripted peer of its protocol:
// our nghttp2 server (tests/common/h2_test_peer) for HTTP/2, our nghttp3 server
// (tests/peers/h3_trailers_server.cpp) for HTTP/3. What only one protocol has stays in the
// connection's own tests.

#include "common/background_runtime.hpp"
#include "common/grpc_framing.hpp"
#include "common/h2_test_peer.hpp"
#include "common/h3_request_samples.hpp"
#include "common/h3_test_peer.hpp"
#include "common/http_headers.hpp"
#include "common/test_certificate.hpp"
#include "common/test_support.hpp"
#include "support/event_signal.hpp"
#include "support/h2_connection.hpp"
#include "support/h3_connection.hpp"
#include "support/quic_endpoint.hpp"
#include "support/time_limit.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {
namespace {

namespace asio = boost::asio;
using testing::BackgroundRuntime;
using testing::grpc_message;
using testing::header;
using testing::hex_of;
using testing::TempDir;

// The request every test sends: a gRPC call's head, with a value of non-ASCII bytes and doubled
// spaces.
std::vector<HttpHeader> request_headers(std::string_view scheme, std::uint16_t port)
{
    std::vector<HttpHeader> headers = testing::request_headers(port);
    headers[1].value = scheme;
    return headers;
}

// HTTP/2: the connection over TCP, against our nghttp2 peer.
struct Http2 {
    static constexpr std::string_view NAME = "HTTP/2";
    // nghttp2's initial windows, which the connection keeps, for the connection and each stream.
    static constexpr std::size_t CONNECTION_WINDOW = 65'535;
    using Peer = testing::H2TestPeer;

    explicit Http2(const TempDir&) {}
    std::unique_ptr<Peer> start(std::string_view mode, const std::vector<std::string>& responses)
    {
        return std::make_unique<Peer>(responses, mode);
    }
    std::unique_ptr<HttpConnection> connect(BackgroundRuntime& runtime, std::uint16_t port)
    {
        return std::make_unique<H2Connection>(runtime.executor(), "127.0.0.1", port);
    }
    std::vector<HttpHeader> request(std::uint16_t port) const { return request_headers("http", port); }
};

// HTTP/3: the connection over our QUIC endpoint, against our nghttp3 peer.
struct Http3 {
    static constexpr std::string_view NAME = "HTTP/3";
    // Small receive windows, the same for the connection and each stream, so that one flight of the
    // peer fills them.
    static constexpr std::size_t CONNECTION_WINDOW = 12'000;
    using Peer = testing::H3TestPeer;

    class AcceptPinned : public QuicCertificateVerifier {
    public:
        explicit AcceptPinned(std::string der) : der_(std::move(der)) {}
        bool accept_server_certificate(std::span<const std::uint8_t> der) const override
        {
            return std::string_view(reinterpret_cast<const char*>(der.data()), der.size()) == der_;
        }

    private:
        std::string der_;
    };

    explicit Http3(const TempDir& dir) : dir_(dir), certificate_(testing::make_test_certificate("localhost")) {}
    std::unique_ptr<Peer> start(std::string_view mode, const std::vector<std::string>& responses)
    {
        return std::make_unique<Peer>(dir_ / ("peer-" + std::to_string(++peers_)), certificate_, responses, mode,
                                      testing::H3PeerProgram::nghttp3);
    }
    std::unique_ptr<HttpConnection> connect(BackgroundRuntime& runtime, std::uint16_t port)
    {
        auto tls =
            QuicTlsClientConfig::create(testing::QUIC_TLS_PRIORITY, {"h3"}, std::make_shared<AcceptPinned>(certificate_.der));
        EXPECT_TRUE(tls.has_value());
        auto endpoint = QuicClientEndpoint::bind(runtime.executor(), "127.0.0.1", 0);
        EXPECT_TRUE(endpoint.has_value());
        QuicTransportSettings transport;
        transport.stream_window = CONNECTION_WINDOW;
        transport.connection_window = CONNECTION_WINDOW;
        (*endpoint)->set_default_client_config(*tls, transport);
        return std::make_unique<H3Connection>(*endpoint, "127.0.0.1", port, "localhost");
    }
    std::vector<HttpHeader> request(std::uint16_t port) const { return request_headers("https", port); }

private:
    const TempDir& dir_;
    testing::TestCertificate certificate_;
    int peers_ = 0; // started so far, each in a folder of its own
};

// How long a read may wait before the test calls it stalled (a failure, not a measure).
constexpr auto STALLED = std::chrono::seconds(20);

// The pieces of a response as read, and the error that ended the reading, if one did.
struct Read {
    std::vector<HttpResponsePart> parts;
    std::string data; // of the data parts, in order
    std::optional<Error> error;

    std::vector<HttpResponsePart::Kind> kinds_without_data() const
    {
        std::vector<HttpResponsePart::Kind> kinds;
        for (const auto& part : parts) {
            if (part.kind != HttpResponsePart::Kind::data) {
                kinds.push_back(part.kind);
            }
        }
        return kinds;
    }
};

template <class Transport> class HttpConnectionContract : public ::testing::Test {
protected:
    HttpConnectionContract() : transport(dir) {}

    // A peer of the transport in `mode` (see tests/common/h2_test_peer.hpp), and a connection to it.
    void start(std::string_view mode, const std::vector<std::string>& responses = {})
    {
        peer = transport.start(mode, responses);
        connection = transport.connect(runtime, peer->port());
    }

    std::unique_ptr<HttpStream> open()
    {
        Result<std::unique_ptr<HttpStream>> opened = runtime.await(connection->open_request(transport.request(peer->port())));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().report());
        return opened ? std::move(*opened) : nullptr;
    }

    // The next part; a read that stalls fails the test.
    Result<HttpResponsePart> next(HttpStream& stream)
    {
        std::optional<Result<HttpResponsePart>> part = runtime.await(within(STALLED, stream.next()));
        if (!part) {
            ADD_FAILURE() << "the read stalled";
            return fail("stalled");
        }
        return std::move(*part);
    }

    // Reads until the end or an error.
    Read read_all(HttpStream& stream)
    {
        Read read;
        for (;;) {
            Result<HttpResponsePart> part = next(stream);
            if (!part) {
                read.error = part.error();
                return read;
            }
            if (part->kind == HttpResponsePart::Kind::data) {
                read.data += part->data;
            }
            const bool end = part->kind == HttpResponsePart::Kind::end;
            read.parts.push_back(std::move(*part));
            if (end) {
                return read;
            }
        }
    }

    // next(), with the awaiting operation cancelled as soon as it has begun: the outcome is the
    // part it took, or the read's own cancelled error.
    Result<HttpResponsePart> next_cancelled_at_once(HttpStream& stream) { return runtime.await(cancelled_at_once(stream)); }

    static asio::awaitable<Result<HttpResponsePart>> cancelled_at_once(HttpStream& stream)
    {
        const auto executor = co_await asio::this_coro::executor;
        asio::cancellation_signal cancel;
        std::optional<Result<HttpResponsePart>> outcome;
        EventSignal done(executor);
        asio::co_spawn(executor, stream.next(),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<HttpResponsePart> part) {
                           outcome.emplace(std::move(part));
                           done.notify();
                       }));
        co_await asio::post(executor, asio::use_awaitable); // the read has begun and waits, or has its part
        cancel.emit(asio::cancellation_type::terminal);
        // The read ends, and so its co_spawn, before this coroutine resumes: what it uses here outlives it.
        for (;;) {
            if (outcome) {
                co_return std::move(*outcome);
            }
            const bool awake = co_await done.wait();
            (void)awake;
        }
    }

    std::string message(std::string_view what) const { return std::string(Transport::NAME) + " " + std::string(what); }

    BackgroundRuntime runtime;
    TempDir dir;
    Transport transport;
    std::unique_ptr<typename Transport::Peer> peer;
    std::unique_ptr<HttpConnection> connection;
};

struct TransportName {
    template <class Transport> static std::string GetName(int) { return Transport::NAME == "HTTP/2" ? "Http2" : "Http3"; }
};

using Transports = ::testing::Types<Http2, Http3>;
TYPED_TEST_SUITE(HttpConnectionContract, Transports, TransportName);

// A response comes as its head, its body, its trailers and the end; the request's head reaches
// the server as it was given.
TYPED_TEST(HttpConnectionContract, AResponseIsItsHeadBodyTrailersAndEnd)
{
    this->start("trailers", {"ack"});
    std::unique_ptr<HttpStream> stream = this->open();
    ASSERT_TRUE(stream);
    stream->send(grpc_message("command"));
    const Read all = this->read_all(*stream);
    ASSERT_FALSE(all.error) << all.error->report();
    ASSERT_EQ(all.parts.size(), 4u);
    EXPECT_EQ(all.parts[0].kind, HttpResponsePart::Kind::headers);
    EXPECT_EQ(header(all.parts[0].headers, ":status"), "200");
    EXPECT_EQ(header(all.parts[0].headers, "content-type"), "application/grpc");
    EXPECT_EQ(all.parts[1].kind, HttpResponsePart::Kind::data);
    EXPECT_EQ(all.data, grpc_message("ack"));
    EXPECT_EQ(all.parts[2].kind, HttpResponsePart::Kind::trailers);
    EXPECT_EQ(all.parts[2].headers, (std::vector<HttpHeader>{{"grpc-status", "0"}}));
    EXPECT_EQ(all.parts[3].kind, HttpResponsePart::Kind::end);
    EXPECT_TRUE(this->peer->saw("message " + hex_of("command")));
    EXPECT_TRUE(this->peer->saw("header authorization: Bearer id-1.t\xC3\xA9ken with  spaces"));
}

// A head that ends the stream (a trailers-only answer) is the head and then the end.
TYPED_TEST(HttpConnectionContract, AHeadThatEndsTheStreamIsTheHeadAndTheEnd)
{
    this->start("trailers-only");
    std::unique_ptr<HttpStream> stream = this->open();
    ASSERT_TRUE(stream);
    const Read all = this->read_all(*stream);
    ASSERT_FALSE(all.error) << all.error->report();
    ASSERT_EQ(all.parts.size(), 2u);
    EXPECT_EQ(all.parts[0].kind, HttpResponsePart::Kind::headers);
    EXPECT_EQ(header(all.parts[0].headers, "grpc-status"), "7");
    EXPECT_EQ(header(all.parts[0].headers, "grpc-message"), "denied");
    EXPECT_EQ(all.parts[1].kind, HttpResponsePart::Kind::end);
}

// An interim head (1xx) is not the response's head: the reader never sees it.
TYPED_TEST(HttpConnectionContract, AnInterimHeadIsNotTheHead)
{
    this->start("interim", {"ack"});
    std::unique_ptr<HttpStream> stream = this->open();
    ASSERT_TRUE(stream);
    stream->send(grpc_message("command"));
    const Read all = this->read_all(*stream);
    ASSERT_FALSE(all.error) << all.error->report();
    EXPECT_EQ(all.kinds_without_data(),
              (std::vector{HttpResponsePart::Kind::headers, HttpResponsePart::Kind::trailers, HttpResponsePart::Kind::end}));
    EXPECT_EQ(header(all.parts.front().headers, ":status"), "200");
    EXPECT_EQ(header(all.parts.front().headers, "link"), std::nullopt);
    EXPECT_EQ(all.data, grpc_message("ack"));
}

// A header block beyond 64 KiB fails its stream with the same words on both protocols, in the
// head and in trailers, whatever the library itself would take; what came before is still read.
TYPED_TEST(HttpConnectionContract, AHeaderBlockBeyond64KiBFailsTheStream)
{
    struct Case {
        std::string mode;
        std::vector<std::string> responses;
        std::vector<HttpResponsePart::Kind> before; // the parts read before the failure
        std::string data;
    };
    const std::vector<Case> cases = {
        {"huge-head", {}, {}, ""},
        {"huge-trailers", {"frame"}, {HttpResponsePart::Kind::headers, HttpResponsePart::Kind::data}, grpc_message("frame")},
    };
    for (const auto& c : cases) {
        this->start(c.mode, c.responses);
        std::unique_ptr<HttpStream> stream = this->open();
        ASSERT_TRUE(stream) << c.mode;
        const Read all = this->read_all(*stream);
        ASSERT_TRUE(all.error) << c.mode;
        EXPECT_EQ(all.error->message(), this->message("response header block exceeds 65536 bytes")) << c.mode;
        std::vector<HttpResponsePart::Kind> kinds;
        for (const auto& part : all.parts) {
            kinds.push_back(part.kind);
        }
        EXPECT_EQ(kinds, c.before) << c.mode;
        EXPECT_EQ(all.data, c.data) << c.mode;
        stream.reset();
        this->connection.reset();
        this->peer.reset();
    }
}

// A stream failed at its head does not keep the body that the server sends on regardless: those
// bytes go back to the connection's window at once. Here the server's body on the failed stream
// is three times the connection's window, and all that one flight of it carries arrives in one go
// after the head; another stream then still gets a body larger than the window.
TYPED_TEST(HttpConnectionContract, ARefusedStreamsBodyIsCreditedAtOnce)
{
    const std::string body(3 * TypeParam::CONNECTION_WINDOW, 'x');
    this->start("huge-head-then-body", {body});
    std::unique_ptr<HttpStream> refused = this->open();
    ASSERT_TRUE(refused);
    Result<HttpResponsePart> head = this->next(*refused);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message(), this->message("response header block exceeds 65536 bytes"));

    std::unique_ptr<HttpStream> other = this->open();
    ASSERT_TRUE(other);
    other->send(grpc_message("command"));
    const Read all = this->read_all(*other);
    ASSERT_FALSE(all.error) << all.error->report();
    EXPECT_EQ(all.data, grpc_message(body));
    EXPECT_EQ(all.parts.back().kind, HttpResponsePart::Kind::end);
}

// Cancelling a read loses nothing: a read cancelled while it waits ends with the read's own error,
// and one cancelled as it takes a part hands that part over; every piece comes once, in order.
TYPED_TEST(HttpConnectionContract, CancellingAReadLosesNothing)
{
    std::vector<std::string> responses;
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        responses.push_back(std::string(static_cast<std::size_t>(i * 37 % 1500), static_cast<char>('a' + i % 26)));
        expected += grpc_message(responses.back());
    }
    this->start("trailers", responses);
    std::unique_ptr<HttpStream> stream = this->open();
    ASSERT_TRUE(stream);
    Result<HttpResponsePart> head = this->next(*stream);
    ASSERT_TRUE(head && head->kind == HttpResponsePart::Kind::headers);
    // Nothing more comes before the request's first message: this read is cancelled as it waits.
    Result<HttpResponsePart> waiting = this->next_cancelled_at_once(*stream);
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message(), this->message("read cancelled"));

    stream->send(grpc_message("command"));
    Read all;
    int cancelled = 0;
    for (int round = 0; round < 100'000; ++round) {
        Result<HttpResponsePart> part = round % 2 == 0 ? this->next_cancelled_at_once(*stream) : this->next(*stream);
        if (!part) {
            ASSERT_EQ(part.error().message(), this->message("read cancelled"));
            ++cancelled;
            continue;
        }
        if (part->kind == HttpResponsePart::Kind::data) {
            all.data += part->data;
        }
        all.parts.push_back(std::move(*part));
        if (all.parts.back().kind == HttpResponsePart::Kind::end) {
            break;
        }
    }
    EXPECT_EQ(all.kinds_without_data(), (std::vector{HttpResponsePart::Kind::trailers, HttpResponsePart::Kind::end}));
    EXPECT_EQ(all.data, expected);
    std::cout << "reads cancelled while waiting: " << cancelled << "\n";
}

// Releasing a stream before its end resets it, and the body bytes it held unread go back to the
// connection: another stream then gets a body larger than the connection's window.
TYPED_TEST(HttpConnectionContract, ReleasingBeforeTheEndResetsAndCreditsWhatWasUnread)
{
    const std::string body(3 * TypeParam::CONNECTION_WINDOW, 'x');
    this->start("trailers", {body});
    std::unique_ptr<HttpStream> released = this->open();
    ASSERT_TRUE(released);
    released->send(grpc_message("first"));
    Result<HttpResponsePart> head = this->next(*released);
    ASSERT_TRUE(head && head->kind == HttpResponsePart::Kind::headers);
    Result<HttpResponsePart> some = this->next(*released);
    ASSERT_TRUE(some && some->kind == HttpResponsePart::Kind::data);
    released.reset(); // with the rest of its body unread, as much as the windows let in
    EXPECT_TRUE(this->peer->saw("end reset"));

    std::unique_ptr<HttpStream> other = this->open();
    ASSERT_TRUE(other);
    other->send(grpc_message("second"));
    const Read all = this->read_all(*other);
    ASSERT_FALSE(all.error) << all.error->report();
    EXPECT_EQ(all.data, grpc_message(body));
}

// Releasing a stream after the end of its response: with the request still open the server hears
// of it (a reset), with the request ended it has all it needs; the connection goes on either way.
TYPED_TEST(HttpConnectionContract, ReleasingAfterTheEndLeavesTheConnectionUsable)
{
    for (const bool request_ended : {false, true}) {
        this->start("trailers", {"ack"});
        std::unique_ptr<HttpStream> stream = this->open();
        ASSERT_TRUE(stream);
        stream->send(grpc_message("command"));
        if (request_ended) {
            stream->finish();
        }
        const Read all = this->read_all(*stream);
        ASSERT_FALSE(all.error) << all.error->report();
        stream.reset();
        if (request_ended) {
            EXPECT_TRUE(this->peer->saw("end fin"));
        } else {
            EXPECT_TRUE(this->peer->saw("end reset"));
        }

        std::unique_ptr<HttpStream> next = this->open();
        ASSERT_TRUE(next) << request_ended;
        next->send(grpc_message("again"));
        const Read again = this->read_all(*next);
        ASSERT_FALSE(again.error) << again.error->report();
        EXPECT_EQ(again.data, grpc_message("ack")) << request_ended;
        next.reset();
        this->connection.reset();
        this->peer.reset();
    }
}

} // namespace
} // namespace korvex
