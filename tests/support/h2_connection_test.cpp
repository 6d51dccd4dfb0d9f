// The HTTP/2 client connection against a real grpc++ server, and against a hostile peer written
// here frame by frame for what no well-behaved server would send.

#include "support/h2_connection.hpp"
#include "support/pending_releases.hpp"
#include "support/time_limit.hpp"

#include "common/background_runtime.hpp"
#include "common/grpc_framing.hpp"
#include "common/grpc_test_server.hpp"
#include "common/test_support.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace korvex {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::BackgroundRuntime;
using testing::grpc_message;
using testing::GrpcTestCall;
using testing::GrpcTestServer;

std::vector<HttpHeader> request_headers(std::uint16_t port)
{
    return {{":method", "POST"},
            {":scheme", "http"},
            {":authority", "127.0.0.1:" + std::to_string(port)},
            {":path", "/korvex.v1.KorvexRealtime/Session"},
            {"content-type", "application/grpc"},
            {"te", "trailers"}};
}

std::unique_ptr<HttpStream> open(BackgroundRuntime& runtime, H2Connection& connection, std::uint16_t port)
{
    Result<std::unique_ptr<HttpStream>> opened = runtime.await(connection.open_request(request_headers(port)));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().report());
    return opened ? std::move(*opened) : nullptr;
}

Result<HttpResponsePart> next(BackgroundRuntime& runtime, HttpStream& stream)
{
    return runtime.await(stream.next());
}

// The body is read only as fast as the reader asks: credit goes back as it reads, so a response
// far beyond the first flow-control windows (64 KiB) arrives whole.
TEST(H2Connection, ALongResponseFlowsAsTheReaderTakesIt)
{
    constexpr int MESSAGES = 24;
    const std::string payload(64 * 1024, 'p');
    GrpcTestServer server([&](GrpcTestCall& call) {
        call.read();
        for (int i = 0; i < MESSAGES; ++i) {
            call.write(payload);
        }
        call.finish();
    });
    BackgroundRuntime runtime;
    H2Connection connection(runtime.executor(), "127.0.0.1", server.port());
    std::unique_ptr<HttpStream> stream = open(runtime, connection, server.port());
    ASSERT_TRUE(stream);
    stream->send(grpc_message("command"));
    std::size_t body = 0;
    std::vector<HttpResponsePart::Kind> kinds;
    for (;;) {
        Result<HttpResponsePart> part = next(runtime, *stream);
        ASSERT_TRUE(part) << part.error().report();
        if (part->kind == HttpResponsePart::Kind::data) {
            body += part->data.size();
            continue;
        }
        kinds.push_back(part->kind);
        if (part->kind == HttpResponsePart::Kind::end) {
            break;
        }
    }
    EXPECT_EQ(body, MESSAGES * (payload.size() + 5));
    EXPECT_EQ(kinds,
              (std::vector{HttpResponsePart::Kind::headers, HttpResponsePart::Kind::trailers, HttpResponsePart::Kind::end}));
}

// Releasing a stream resets it: the server's call ends while the connection stays up; releasing
// the connection ends the calls on it.
TEST(H2Connection, ReleasingAStreamOrTheConnectionEndsTheServersCall)
{
    for (const bool whole_connection : {false, true}) {
        std::atomic<bool> cancelled = false;
        GrpcTestServer server([&](GrpcTestCall& call) {
            call.send_initial_metadata();
            call.read();
            call.wait_cancelled();
            cancelled = true;
        });
        BackgroundRuntime runtime;
        auto connection = std::make_unique<H2Connection>(runtime.executor(), "127.0.0.1", server.port());
        std::unique_ptr<HttpStream> stream = open(runtime, *connection, server.port());
        ASSERT_TRUE(stream);
        stream->send(grpc_message("command"));
        Result<HttpResponsePart> head = next(runtime, *stream);
        ASSERT_TRUE(head && head->kind == HttpResponsePart::Kind::headers);
        if (whole_connection) {
            connection.reset();
        } else {
            stream.reset();
        }
        server.wait_scripts_done();
        EXPECT_TRUE(cancelled) << whole_connection;
    }
}

// A peer that speaks HTTP/2 by hand: it answers our preface with SETTINGS, waits for our request's
// HEADERS, then runs its script. One connection, on a thread of its own.
class HandWrittenPeer {
public:
    using Script = std::function<void(tcp::socket&)>;
    explicit HandWrittenPeer(Script script)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), thread_([this, script] {
              try {
                  tcp::socket socket(io_);
                  acceptor_.accept(socket);
                  std::string preface(24, '\0');
                  asio::read(socket, asio::buffer(preface));
                  send_frame(socket, 4, 0, 0, {});
                  // Frames until the request's HEADERS.
                  for (int frames = 0; frames < 100; ++frames) {
                      std::array<std::uint8_t, 9> header{};
                      asio::read(socket, asio::buffer(header));
                      std::string payload((header[0] << 16) | (header[1] << 8) | header[2], '\0');
                      asio::read(socket, asio::buffer(payload));
                      if (header[3] == 1) {
                          break;
                      }
                  }
                  script(socket);
              } catch (const std::exception&) {
                  // The client went away: what the script was there for has happened.
              }
          })
    {
    }
    ~HandWrittenPeer() { thread_.join(); }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    static void send_frame(tcp::socket& socket, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                           const std::string& payload)
    {
        std::string frame(9, '\0');
        frame[0] = static_cast<char>(payload.size() >> 16);
        frame[1] = static_cast<char>(payload.size() >> 8);
        frame[2] = static_cast<char>(payload.size());
        frame[3] = static_cast<char>(type);
        frame[4] = static_cast<char>(flags);
        frame[5] = static_cast<char>(stream >> 24);
        frame[6] = static_cast<char>(stream >> 16);
        frame[7] = static_cast<char>(stream >> 8);
        frame[8] = static_cast<char>(stream);
        asio::write(socket, asio::buffer(frame + payload));
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Calls let go of just before the runtime stops still say goodbye on the wire: RST_STREAM for the
// stream and GOAWAY for the connection, not only the socket's close.
TEST(H2Connection, ReleasesReachTheWireBeforeTheRuntimeStops)
{
    constexpr int CALLS = 8;
    std::vector<std::vector<int>> received(CALLS);
    std::array<std::atomic<bool>, CALLS> started{}; // the peer has our request's HEADERS
    {
        std::vector<std::unique_ptr<HandWrittenPeer>> peers;
        for (int i = 0; i < CALLS; ++i) {
            peers.push_back(std::make_unique<HandWrittenPeer>([&received, &started, i](tcp::socket& socket) {
                started[static_cast<std::size_t>(i)] = true;
                for (;;) {
                    std::array<std::uint8_t, 9> header{};
                    asio::read(socket, asio::buffer(header));
                    std::string payload((header[0] << 16) | (header[1] << 8) | header[2], '\0');
                    asio::read(socket, asio::buffer(payload));
                    received[static_cast<std::size_t>(i)].push_back(header[3]);
                }
            }));
        }
        asio::io_context workers;
        auto guard = asio::make_work_guard(workers);
        std::jthread thread([&] { workers.run(); });
        BackgroundRuntime runtime; // the test awaits from here; the connections live on the workers
        std::vector<std::unique_ptr<H2Connection>> connections;
        std::vector<std::unique_ptr<HttpStream>> streams;
        for (int i = 0; i < CALLS; ++i) {
            const std::uint16_t port = peers[static_cast<std::size_t>(i)]->port();
            connections.push_back(std::make_unique<H2Connection>(workers.get_executor(), "127.0.0.1", port));
            streams.push_back(open(runtime, *connections.back(), port));
            ASSERT_TRUE(streams.back());
            ASSERT_TRUE(testing::eventually([&] { return started[static_cast<std::size_t>(i)].load(); }));
        }
        // Let go of every call, response stream first, and end the runtime at once.
        for (int i = 0; i < CALLS; ++i) {
            streams[static_cast<std::size_t>(i)].reset();
            connections[static_cast<std::size_t>(i)].reset();
        }
        EXPECT_TRUE(flush_pending_releases(std::chrono::seconds(10)));
        workers.stop();
    }
    constexpr int RST_STREAM = 3;
    constexpr int GOAWAY = 7;
    for (int i = 0; i < CALLS; ++i) {
        const auto& types = received[static_cast<std::size_t>(i)];
        EXPECT_NE(std::find(types.begin(), types.end(), RST_STREAM), types.end()) << "call " << i;
        EXPECT_NE(std::find(types.begin(), types.end(), GOAWAY), types.end()) << "call " << i;
    }
}

// A peer that runs its script on the accepted connection from the first byte, for answers that
// HandWrittenPeer's handshake would not give. Its small receive buffer lets a large write of the
// client's stay under way while the script does not read.
class RawPeer {
public:
    using Script = std::function<void(tcp::socket&)>;
    explicit RawPeer(Script script) : acceptor_(io_)
    {
        const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(local.protocol());
        acceptor_.set_option(tcp::socket::receive_buffer_size(64 * 1024));
        acceptor_.bind(local);
        acceptor_.listen();
        thread_ = std::thread([this, script] {
            try {
                tcp::socket socket(io_);
                acceptor_.accept(socket);
                script(socket);
            } catch (const std::exception&) {
                // The client went away: what the script was there for has happened.
            }
        });
    }
    ~RawPeer() { thread_.join(); }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    static void read_preface(tcp::socket& socket)
    {
        std::string preface(24, '\0');
        asio::read(socket, asio::buffer(preface));
    }

    struct Frame {
        std::uint8_t type = 0;
        std::uint8_t flags = 0;
        std::string payload;
    };
    static Frame read_frame(tcp::socket& socket)
    {
        std::array<std::uint8_t, 9> header{};
        asio::read(socket, asio::buffer(header));
        Frame frame{.type = header[3],
                    .flags = header[4],
                    .payload = std::string((header[0] << 16) | (header[1] << 8) | header[2], '\0')};
        asio::read(socket, asio::buffer(frame.payload));
        return frame;
    }

    // Reads until the client closes the connection.
    static void drain(tcp::socket& socket)
    {
        std::array<char, 65536> sink{};
        boost::system::error_code ec;
        while (!ec) {
            socket.read_some(asio::buffer(sink), ec);
        }
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

std::string u32(std::uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// Far beyond any run of these tests: a failure that waited for a time limit would wait this out.
constexpr std::chrono::seconds NO_LIMIT{60};

// nghttp2 ends the session on a server that does not speak HTTP/2 (its answer to our preface is not
// SETTINGS): the connection fails as soon as it has said so with its GOAWAY, with nghttp2's reason,
// not when a time limit passes.
TEST(H2Connection, AnAnswerThatIsNotHttp2FailsTheConnectionAtOnceWithTheReason)
{
    struct Case {
        std::string name;
        std::string answer; // to our preface
    };
    const std::vector<Case> cases{
        {"an HTTP/1.1 answer", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
        {"a SETTINGS ACK before any SETTINGS", std::string("\0\0\0\x04\x01\0\0\0\0", 9)},
    };
    for (const Case& row : cases) {
        RawPeer peer([&](tcp::socket& socket) {
            RawPeer::read_preface(socket);
            asio::write(socket, asio::buffer(row.answer));
            RawPeer::drain(socket);
        });
        BackgroundRuntime runtime;
        H2Connection connection(runtime.executor(), "127.0.0.1", peer.port());
        std::optional<Result<void>> connected = runtime.await(within(NO_LIMIT, connection.connect()));
        const std::string outcome = !connected   ? "no outcome within the limit"
                                    : *connected ? "connected"
                                                 : connected->error().message();
        EXPECT_EQ(outcome,
                  "could not connect to ipv4:127.0.0.1:" + std::to_string(peer.port()) +
                      ": HTTP/2 session ended on the server's protocol error: error 0x1 (PROTOCOL_ERROR) \"SETTINGS expected\"")
            << row.name;
    }
}

// A session that nghttp2 ends while a write of ours is under way (here on a header block that
// sets the decoder's table beyond what we allow, while 8 MiB of body wait to go out) fails the
// connection and its stream once that write has gone, with nghttp2's reason; the connection does
// not live on as if it were ready.
TEST(H2Connection, ASessionEndedWhileAWriteIsUnderWayFailsTheConnection)
{
    constexpr std::uint32_t LARGEST_WINDOW = 0x7fffffff;
    std::promise<void> granted; // the client has our windows and its stream is open
    std::promise<void> queued; // the body is queued
    RawPeer peer([&](tcp::socket& socket) {
        RawPeer::read_preface(socket);
        HandWrittenPeer::send_frame(socket, 4, 0, 0, std::string("\0\x04", 2) + u32(LARGEST_WINDOW)); // INITIAL_WINDOW_SIZE
        HandWrittenPeer::send_frame(socket, 8, 0, 0, u32(LARGEST_WINDOW - 65535)); // WINDOW_UPDATE of the connection
        HandWrittenPeer::send_frame(socket, 6, 0, 0, "windows!"); // PING: its ACK comes after both
        bool pinged = false;
        bool opened = false;
        while (!pinged || !opened) {
            const RawPeer::Frame frame = RawPeer::read_frame(socket);
            pinged = pinged || (frame.type == 6 && frame.flags == 1);
            opened = opened || frame.type == 1;
        }
        granted.set_value();
        queued.get_future().wait();
        // A dynamic table size update to 64 KiB (beyond the 4 KiB we allow), then :status 200.
        HandWrittenPeer::send_frame(socket, 1, 4, 1, std::string("\x3f\xe1\xff\x03\x88", 5));
        RawPeer::drain(socket);
    });
    BackgroundRuntime runtime;
    H2Connection connection(runtime.executor(), "127.0.0.1", peer.port());
    std::unique_ptr<HttpStream> stream = open(runtime, connection, peer.port());
    ASSERT_TRUE(stream);
    granted.get_future().wait();
    stream->send(std::string(8 * 1024 * 1024, 'b'));
    queued.set_value();
    std::optional<Result<HttpResponsePart>> part = runtime.await(within(NO_LIMIT, stream->next()));
    const std::string reason = "HTTP/2 session ended on the server's protocol error: error 0x9 (COMPRESSION_ERROR)";
    ASSERT_TRUE(part) << "the stream's failure waited for the limit";
    ASSERT_FALSE(*part);
    EXPECT_EQ(part->error().message(), reason);
    Result<void> connected = runtime.await(connection.connect());
    ASSERT_FALSE(connected) << "the ended session still counts as connected";
    EXPECT_EQ(connected.error().message(), reason);
}

} // namespace
} // namespace korvex
