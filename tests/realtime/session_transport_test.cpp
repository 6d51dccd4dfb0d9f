// open_session_transport: the endpoints tried in order, the last attempt's error when none opens.
// Then a reply submitted with the control plane's certificate state beside its store: it travels
// over HTTP/3 with the pairing token when that works; every HTTP/3 fault before the call opens ends
// in delivery over HTTP/2 instead; an HTTP/3 call once open is final. Real peers throughout:
// quic-go's HTTP/3 server on UDP port+1, a grpc++ server on TCP port+1, an HTTP server for the
// token.

#include "realtime/session_transport.hpp"

#include "common/background_runtime.hpp"
#include "common/grpc_test_server.hpp"
#include "common/h3_test_peer.hpp"
#include "common/http_test_server.hpp"
#include "common/pairing_token_samples.hpp"
#include "common/reply_samples.hpp"
#include "common/run_coroutine.hpp"
#include "common/test_certificate.hpp"
#include "common/test_support.hpp"
#include "korvex/v1/client.pb.h"
#include "korvex/v1/frames.pb.h"
#include "realtime/reply_submission.hpp"
#include "support/h3_connection.hpp"
#include "support/pending_releases.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <mutex>
#include <random>

namespace korvex {
namespace {

using testing::command_ack_bytes;
const std::string& MUTATION_ID = testing::SAMPLE_MUTATION_ID;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::GrpcTestCall;
using testing::GrpcTestServer;
using testing::H3TestPeer;
using testing::hex_of;
using testing::HttpTestResponse;
using testing::HttpTestServer;
using testing::make_test_certificate;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WithoutProxies;

const std::string TOKEN_PATH(testing::PAIRING_TOKEN_PATH);
const std::string GOOD_TOKEN = R"({"pairingTokenId":"id-7","pairingToken":"token-7"})";

HttpTestResponse token_reply(std::string body, int status = 200, std::chrono::milliseconds delay = 0ms)
{
    HttpTestResponse response = testing::json_reply(std::move(body), status);
    response.head_delay = delay;
    return response;
}

TEST(OpenSessionTransport, TheLastAttemptsErrorOrNoEndpointsAtAll)
{
    const std::uint16_t port = testing::unused_loopback_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::vector<std::string> chain = run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<SessionEndpoint> endpoints = {
            {.transport = SessionTransportKind::H3,
             .grpc_url = "https://127.0.0.1:1/",
             .base_url = "http://127.0.0.1:0",
             .certificate_pin = "sha256:00"},
            {.transport = SessionTransportKind::H2,
             .grpc_url = url,
             .base_url = "http://127.0.0.1:0",
             .certificate_pin = std::nullopt},
        };
        Result<SessionCall> call = co_await open_session_transport(std::move(endpoints), ClientFrame());
        co_return call ? std::vector<std::string>{"opened"} : call.error().chain();
    }());
    EXPECT_EQ(chain, (std::vector<std::string>{"connect local H2 Session stream",
                                               "could not connect to ipv4:127.0.0.1:" + std::to_string(port)}));
    const std::vector<std::string> none = run([&]() -> asio::awaitable<std::vector<std::string>> {
        Result<SessionCall> call = co_await open_session_transport({}, ClientFrame());
        co_return call ? std::vector<std::string>{"opened"} : call.error().chain();
    }());
    EXPECT_EQ(none, std::vector<std::string>{"no local Session transport endpoints available"});
}

// The control plane's two gRPC listeners and its HTTP interface, with its certificate state.
class ControlPlane {
public:
    ControlPlane()
    {
        // The HTTP interface must sit on the port below the gRPC server's, which another test may
        // hold: take another pair then.
        for (int attempt = 0; !http_; ++attempt) {
            h2_ = std::make_unique<GrpcTestServer>([this](GrpcTestCall& call) {
                const std::optional<std::string> message = call.read();
                {
                    std::lock_guard guard(lock_);
                    h2_messages_.push_back(message.value_or(""));
                }
                call.write(command_ack_bytes(MUTATION_ID));
                call.wait_cancelled();
            });
            try {
                http_ = std::make_unique<HttpTestServer>(static_cast<std::uint16_t>(h2_->port() - 1));
            } catch (const std::exception&) {
                if (attempt == 20) {
                    throw;
                }
            }
        }
        testing::write_file(dir_ / "agent-control-plane.h3-local-cert.json", certificate_.state_json());
    }

    std::string base_url() const { return h2_->base_url(); }
    std::uint16_t grpc_port() const { return h2_->port(); }
    const testing::TestCertificate& certificate() const { return certificate_; }
    HttpTestServer& http() { return *http_; }
    const TempDir& dir() const { return dir_; }
    std::size_t h2_calls() const { return h2_->calls(); }
    std::vector<std::string> h2_messages()
    {
        h2_->wait_scripts_done();
        std::lock_guard guard(lock_);
        return h2_messages_;
    }

private:
    WithoutProxies no_proxies_;
    TempDir dir_;
    ScopedEnv store_{"AGENT_CONTROL_PLANE_STORE", (dir_ / "agent-control-plane.sqlite").string()};
    testing::TestCertificate certificate_ = make_test_certificate("localhost");
    std::mutex lock_;
    std::vector<std::string> h2_messages_;
    std::unique_ptr<GrpcTestServer> h2_;
    std::unique_ptr<HttpTestServer> http_;
};

Result<void> submit(const std::string& base_url)
{
    // The submission borrows its inputs until it completes.
    const std::string reply = "Ship it";
    testing::BackgroundRuntime runtime;
    return runtime.await(submit_notification_reply(base_url, testing::sample_notification(), reply));
}

TEST(H3Fallback, AReplyTravelsOverHttp3WithThePairingToken)
{
    ControlPlane plane;
    plane.http().respond(TOKEN_PATH, token_reply(GOOD_TOKEN));
    H3TestPeer h3(plane.dir() / "h3", plane.certificate(), {command_ack_bytes(MUTATION_ID)}, "answer",
                  testing::H3PeerProgram::quic_go, plane.grpc_port());
    auto submitted = submit(plane.base_url());
    ASSERT_TRUE(submitted.has_value()) << submitted.error().report();
    EXPECT_TRUE(h3.saw("header authorization: Bearer id-7.token-7"));
    EXPECT_TRUE(h3.saw("sni localhost"));
    EXPECT_TRUE(h3.saw_prefix("message "));
    EXPECT_EQ(plane.h2_calls(), 0u);
    EXPECT_EQ(plane.http().requests().size(), 1u);
}

// Each fault of the HTTP/3 attempt ends in the same reply delivered over HTTP/2.
TEST(H3Fallback, EveryHttp3FaultEndsInDeliveryOverHttp2)
{
    struct Case {
        std::string name;
        HttpTestResponse token;
        std::string h3_mode; // "" for no HTTP/3 listener
        bool other_certificate = false;
    };
    HttpTestResponse stalled_token = token_reply(GOOD_TOKEN);
    stalled_token.body_delay = 10min;
    const std::vector<Case> cases = {
        {"no UDP listener", token_reply(GOOD_TOKEN), ""},
        {"another certificate", token_reply(GOOD_TOKEN), "answer", true},
        {"token 404", token_reply("not found", 404), "answer"},
        {"token member missing", token_reply(R"({"pairingToken":"token-7"})"), "answer"},
        {"line feed in the token", token_reply(R"({"pairingTokenId":"id-7","pairingToken":"token\n7"})"), "answer"},
        {"slow token", token_reply(GOOD_TOKEN, 200, 1500ms), "answer"},
        {"token body stalls after its head", stalled_token, "answer"},
        {"request never answered", token_reply(GOOD_TOKEN), "silent"},
    };
    for (const auto& c : cases) {
        ControlPlane plane;
        plane.http().respond(TOKEN_PATH, c.token);
        std::optional<H3TestPeer> h3;
        if (!c.h3_mode.empty()) {
            h3.emplace(plane.dir() / "h3", c.other_certificate ? make_test_certificate("localhost") : plane.certificate(),
                       std::vector<std::string>{command_ack_bytes(MUTATION_ID)}, c.h3_mode, testing::H3PeerProgram::quic_go,
                       plane.grpc_port());
        }
        auto submitted = submit(plane.base_url());
        ASSERT_TRUE(submitted.has_value()) << c.name << ": " << submitted.error().report();
        const auto delivered = plane.h2_messages();
        ASSERT_EQ(delivered.size(), 1u) << c.name;
        v1::ClientFrame frame;
        ASSERT_TRUE(frame.ParseFromString(delivered[0])) << c.name;
        EXPECT_EQ(frame.client_command().exact_session_reply().client_mutation_id(), MUTATION_ID) << c.name;
        EXPECT_EQ(frame.client_command().exact_session_reply().text(), "Ship it") << c.name;
        if (h3 && c.h3_mode == "silent") {
            // The HTTP/2 attempt sends the very frame the HTTP/3 attempt had sent.
            EXPECT_TRUE(h3->saw("message " + hex_of(delivered[0]))) << c.name;
        } else if (h3) {
            for (const auto& line : h3->records()) {
                EXPECT_FALSE(line.starts_with("request")) << c.name << ": " << line;
            }
        }
    }
}

// Once the HTTP/3 call is open, what happens on it is the outcome: no second attempt over HTTP/2.
TEST(H3Fallback, AnOpenHttp3CallIsFinal)
{
    struct Case {
        std::string name;
        std::vector<std::string> responses;
        std::string innermost;
    };
    const std::vector<Case> cases = {
        {"rejected", {command_ack_bytes(MUTATION_ID, false, "not now")}, "not now"},
        {"never acknowledged", {}, "local Session command ACK timed out"},
    };
    for (const auto& c : cases) {
        ControlPlane plane;
        plane.http().respond(TOKEN_PATH, token_reply(GOOD_TOKEN));
        H3TestPeer h3(plane.dir() / "h3", plane.certificate(), c.responses, "answer", testing::H3PeerProgram::quic_go,
                      plane.grpc_port());
        auto submitted = submit(plane.base_url());
        ASSERT_FALSE(submitted.has_value()) << c.name;
        EXPECT_EQ(submitted.error().chain().back(), c.innermost) << submitted.error().report();
        EXPECT_TRUE(h3.saw_prefix("message ")) << c.name;
        EXPECT_EQ(plane.h2_calls(), 0u) << c.name;
    }
}

// Many replies at once on worker threads, each on a strand of its own as the notification tasks
// run; with `cancel_within`, every other one is cancelled from its strand (as Quit or Ctrl-C
// does) at a random moment within it.
struct Outcome {
    bool cancel_asked = false;
    bool delivered = false;
    bool aborted = false; // ended as a cancelled operation does
    std::string report;
};

asio::awaitable<Result<void>> submit_one(std::string base_url)
{
    const std::string reply = "Ship it";
    Result<void> submitted = co_await submit_notification_reply(base_url, testing::sample_notification(), reply);
    co_return submitted;
}

std::vector<Outcome> submit_concurrently(const std::string& base_url, int count,
                                         std::optional<std::chrono::milliseconds> cancel_within, std::mt19937& random)
{
    struct Reply {
        explicit Reply(const asio::any_io_executor& workers) : strand(asio::make_strand(workers)), timer(strand) {}
        asio::strand<asio::any_io_executor> strand;
        asio::steady_timer timer;
        asio::cancellation_signal cancel;
        bool done = false; // on `strand`
        Outcome outcome;
    };
    asio::thread_pool workers(4);
    std::vector<std::unique_ptr<Reply>> replies;
    std::atomic<int> left = 0;
    std::promise<void> all_ended;
    const auto one_ended = [&] {
        if (--left == 0) {
            all_ended.set_value();
        }
    };
    for (int i = 0; i < count; ++i) {
        replies.push_back(std::make_unique<Reply>(workers.get_executor()));
        replies.back()->outcome.cancel_asked = cancel_within.has_value() && i % 2 == 0;
        left += replies.back()->outcome.cancel_asked ? 2 : 1;
    }
    for (auto& reply : replies) {
        Reply* const r = reply.get();
        asio::co_spawn(r->strand, submit_one(base_url),
                       asio::bind_cancellation_slot(r->cancel.slot(), [&, r](std::exception_ptr error, Result<void> submitted) {
                           r->done = true;
                           if (error) {
                               try {
                                   std::rethrow_exception(error);
                               } catch (const boost::system::system_error& failure) {
                                   r->outcome.aborted = failure.code() == asio::error::operation_aborted;
                                   r->outcome.report = failure.what();
                               } catch (const std::exception& failure) {
                                   r->outcome.report = failure.what();
                               }
                           } else if (submitted) {
                               r->outcome.delivered = true;
                           } else {
                               r->outcome.report = submitted.error().report();
                           }
                           one_ended();
                       }));
        if (r->outcome.cancel_asked) {
            std::uniform_int_distribution<long> micros(0, std::chrono::microseconds(*cancel_within).count());
            r->timer.expires_after(std::chrono::microseconds(micros(random)));
            r->timer.async_wait([&, r](boost::system::error_code) {
                if (!r->done) {
                    r->cancel.emit(asio::cancellation_type::terminal);
                }
                one_ended();
            });
        }
    }
    all_ended.get_future().wait();
    // As the companion ends: the calls let go of are closed on the wire, then the workers stop.
    EXPECT_TRUE(flush_pending_releases(std::chrono::seconds(10)));
    workers.stop();
    workers.join();
    std::vector<Outcome> outcomes;
    for (auto& reply : replies) {
        outcomes.push_back(std::move(reply->outcome));
    }
    return outcomes;
}

// The HTTP/3 server's response head arrives around the end of the open limit: either the call
// opens over HTTP/3 or the attempt times out and HTTP/2 carries the reply, and a limit that
// expires as the head arrives never crashes. KORVEX_STRESS_ROUNDS=40 for a longer run by hand.
// (The range of the server's pause puts the head's arrival around the limit on this machine.)
TEST(H3Fallback, AHeadArrivingAsTheOpenLimitEndsIsEitherOpenedOrFallenBackFrom)
{
    constexpr int REPLIES_AT_ONCE = 25;
    const int rounds = testing::stress_rounds(8);
    ControlPlane plane;
    plane.http().respond(TOKEN_PATH, token_reply(GOOD_TOKEN));
    H3TestPeer h3(plane.dir() / "h3", plane.certificate(), {}, "late-accept", testing::H3PeerProgram::quic_go, plane.grpc_port());
    testing::write_file(plane.dir() / "h3" / "head_delay_us", "175000 215000");
    std::mt19937 random(19);
    int delivered = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const Outcome& outcome : submit_concurrently(plane.base_url(), REPLIES_AT_ONCE, std::nullopt, random)) {
            EXPECT_TRUE(outcome.delivered) << outcome.report;
            delivered += outcome.delivered ? 1 : 0;
        }
    }
    EXPECT_EQ(delivered, rounds * REPLIES_AT_ONCE);
    std::cout << "over HTTP/2 after the open limit: " << plane.h2_calls() << " of " << delivered << "\n";
}

// Half of many replies in flight are cancelled at random moments within 400 ms, whatever they
// wait on then (the token, the handshake, the open, the acknowledgement): each of those ends as a
// cancelled operation or delivered, every other one is delivered, and nothing outlives its
// operation. KORVEX_STRESS_ROUNDS=20 for a longer run by hand.
TEST(H3Fallback, CancellingHalfOfManyRepliesInFlightEndsEachCleanly)
{
    constexpr int REPLIES_AT_ONCE = 64;
    const int rounds = testing::stress_rounds(2);
    ControlPlane plane;
    plane.http().respond(TOKEN_PATH, token_reply(GOOD_TOKEN));
    H3TestPeer h3(plane.dir() / "h3", plane.certificate(), {}, "late-accept", testing::H3PeerProgram::quic_go, plane.grpc_port());
    // Heads and acknowledgements arrive all through the cancellations.
    testing::write_file(plane.dir() / "h3" / "head_delay_us", "0 150000");
    std::mt19937 random(23);
    int cancelled = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const Outcome& outcome :
             submit_concurrently(plane.base_url(), REPLIES_AT_ONCE, std::chrono::milliseconds(400), random)) {
            if (outcome.cancel_asked) {
                EXPECT_TRUE(outcome.delivered || outcome.aborted) << outcome.report;
                cancelled += outcome.aborted ? 1 : 0;
            } else {
                EXPECT_TRUE(outcome.delivered) << outcome.report;
            }
        }
    }
    std::cout << "cancelled before delivery: " << cancelled << " of " << rounds * REPLIES_AT_ONCE / 2 << "\n";
}

} // namespace
} // namespace korvex
