// The HTTP/2 client connection against a real grpc++ server, and against a hostile peer written
// here frame by frame for what no well-behaved server would send.

#include "support/h2_connection.hpp"
#include "support/pending_releases.hpp"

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
#include <functional>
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

} // namespace
} // namespace korvex
