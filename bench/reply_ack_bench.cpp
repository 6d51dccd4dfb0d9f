// One reply to its matching acknowledgement over HTTP/2 on loopback, each on a new connection:
// submit_notification_reply from start to success, beside a bare grpc++ GenericStub making the
// same call (new channel, the same frame, read until the ack) against the same server in the same
// run. Reports the median and the 99th percentile of each, and the ratio of the medians.

#include "common/grpc_test_server.hpp"
#include "realtime/reply_submission.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

namespace asio = boost::asio;
using korvex::testing::GrpcTestCall;
using korvex::testing::GrpcTestServer;

constexpr int kReplies = 400;

GrpcTestServer& server()
{
    static GrpcTestServer instance([](GrpcTestCall& call) {
        korvex::v1::ClientFrame frame;
        frame.ParseFromString(call.read().value_or(""));
        korvex::v1::ServerFrame ack;
        ack.mutable_command_ack()->set_accepted(true);
        ack.mutable_command_ack()->set_client_mutation_id(frame.client_command().exact_session_reply().client_mutation_id());
        call.write(ack.SerializeAsString());
        call.wait_cancelled();
    });
    return instance;
}

const korvex::SessionNotification& notification()
{
    static const korvex::SessionNotification instance{
        .target = {.thread_id = "thread-1", .reply_surface = "codex", .open_surface = "codex"},
        .notification_key = "0123456789abcdef0123456789abcdef",
        .title = "t",
        .body = "b"};
    return instance;
}

std::map<std::string, double> medians;

// Times each iteration itself and reports the median and 99th percentile in microseconds.
template <class Once>
void measure(benchmark::State& state, const std::string& name, Once once)
{
    std::vector<double> samples;
    samples.reserve(kReplies);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = once();
        const auto end = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("the reply was not acknowledged");
            return;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    medians[name] = median;
}

void BM_SubmitNotificationReply(benchmark::State& state)
{
    const std::string base_url = server().base_url();
    asio::io_context io;
    measure(state, "ours", [&] {
        auto done = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<bool> {
                korvex::Result<void> submitted =
                    co_await korvex::submit_notification_reply(base_url, notification(), "hello");
                co_return submitted.has_value();
            },
            asio::use_future);
        io.restart();
        io.run();
        return done.get();
    });
}

// The same call with nothing of ours: a new channel (a connection of its own), the frame, the ack.
bool bare_reply(const std::string& target, const std::string& frame_bytes, const std::string& id)
{
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
        return false;
    }
    grpc::GenericStub stub(channel);
    grpc::CompletionQueue queue;
    grpc::ClientContext context;
    auto call = stub.PrepareCall(&context, "/korvex.v1.KorvexRealtime/Session", &queue);
    void* tag = nullptr;
    bool ok = false;
    call->StartCall(reinterpret_cast<void*>(1));
    queue.Next(&tag, &ok);
    grpc::Slice slice(frame_bytes);
    grpc::ByteBuffer out(&slice, 1);
    call->Write(out, reinterpret_cast<void*>(2));
    queue.Next(&tag, &ok);
    call->ReadInitialMetadata(reinterpret_cast<void*>(3));
    queue.Next(&tag, &ok);
    bool acked = false;
    while (ok && !acked) {
        grpc::ByteBuffer in;
        call->Read(&in, reinterpret_cast<void*>(4));
        queue.Next(&tag, &ok);
        if (!ok) {
            break;
        }
        std::vector<grpc::Slice> slices;
        std::string bytes;
        (void)in.Dump(&slices);
        for (const grpc::Slice& part : slices) {
            bytes.append(reinterpret_cast<const char*>(part.begin()), part.size());
        }
        korvex::v1::ServerFrame frame;
        acked = frame.ParseFromString(bytes) && frame.command_ack().client_mutation_id() == id
            && frame.command_ack().accepted();
    }
    context.TryCancel();
    grpc::Status status;
    call->Finish(&status, reinterpret_cast<void*>(5));
    queue.Next(&tag, &ok);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    return acked;
}

void BM_BareGenericStub(benchmark::State& state)
{
    const std::string target = "ipv4:127.0.0.1:" + std::to_string(server().port());
    korvex::Result<korvex::ClientFrame> frame = korvex::build_exact_session_reply(notification(), "hello");
    const std::string id = korvex::reply_client_mutation_id(notification());
    const std::string bytes = frame->SerializeAsString();
    measure(state, "bare", [&] { return bare_reply(target, bytes, id); });
}

BENCHMARK(BM_SubmitNotificationReply)->Iterations(kReplies)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareGenericStub)->Iterations(kReplies)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // No certificate state: only the HTTP/2 endpoint is offered, as on a control plane without HTTP/3.
    ::setenv("AGENT_CONTROL_PLANE_STORE", "/nonexistent/korvex-bench/agent-control-plane.sqlite", 1);
    ::unsetenv("grpc_proxy");
    ::unsetenv("http_proxy");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (medians.contains("ours") && medians.contains("bare") && medians["bare"] > 0) {
        std::printf("median ours %.0f us, bare GenericStub %.0f us, ratio %.2f\n", medians["ours"], medians["bare"],
                    medians["ours"] / medians["bare"]);
    }
    return 0;
}
