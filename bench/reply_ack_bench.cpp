// One reply to its matching acknowledgement over HTTP/2 on loopback, each on a new connection:
// submit_notification_reply from start to success, beside a bare grpc++ GenericStub making the
// same call (new channel, the same frame, read until the ack) against the same server in the same
// run, the two alternating. Reports the median and the 99th percentile of each, and their ratios.
// Build with -DCMAKE_BUILD_TYPE=Release for meaningful numbers.

#include "common/grpc_test_server.hpp"
#include "common/reply_samples.hpp"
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
#include <memory>
#include <vector>

namespace {

namespace asio = boost::asio;
using korvex::testing::GrpcTestCall;
using korvex::testing::GrpcTestServer;

constexpr int REPLIES = 400;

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
        acked = frame.ParseFromString(bytes) && frame.command_ack().client_mutation_id() == id && frame.command_ack().accepted();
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

struct Percentiles {
    double median = 0;
    double p99 = 0;
};

Percentiles percentiles(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

template <class Once> bool timed(std::vector<double>& samples, Once once)
{
    const auto start = std::chrono::steady_clock::now();
    const bool ok = once();
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return ok;
}

// Each iteration is one reply through submit_notification_reply and one through the bare stub,
// in alternating order, so that both meet the same load on a shared machine.
void BM_ReplyToAck(benchmark::State& state)
{
    const std::string base_url = server().base_url();
    const std::string target = "ipv4:127.0.0.1:" + std::to_string(server().port());
    korvex::Result<korvex::ClientFrame> frame =
        korvex::build_exact_session_reply(korvex::testing::sample_notification(), "hello");
    const std::string id = korvex::reply_client_mutation_id(korvex::testing::sample_notification());
    const std::string bytes = frame->SerializeAsString();
    asio::io_context io;
    const auto ours = [&] {
        auto done = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<bool> {
                korvex::Result<void> submitted =
                    co_await korvex::submit_notification_reply(base_url, korvex::testing::sample_notification(), "hello");
                co_return submitted.has_value();
            },
            asio::use_future);
        io.restart();
        io.run();
        return done.get();
    };
    const auto bare = [&] { return bare_reply(target, bytes, id); };

    std::vector<double> ours_us;
    std::vector<double> bare_us;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        const bool ok = flip ? timed(ours_us, ours) && timed(bare_us, bare) : timed(bare_us, bare) && timed(ours_us, ours);
        if (!ok) {
            state.SkipWithError("a reply was not acknowledged");
            return;
        }
    }
    const Percentiles of_ours = percentiles(ours_us);
    const Percentiles of_bare = percentiles(bare_us);
    state.counters["ours_median_us"] = of_ours.median;
    state.counters["ours_p99_us"] = of_ours.p99;
    state.counters["bare_median_us"] = of_bare.median;
    state.counters["bare_p99_us"] = of_bare.p99;
    state.counters["median_ratio"] = of_ours.median / of_bare.median;
    std::printf("submit_notification_reply: median %.0f us, p99 %.0f us\n"
                "bare GenericStub:          median %.0f us, p99 %.0f us\n"
                "ratio of the medians: %.2f, of the p99s: %.2f\n",
                of_ours.median, of_ours.p99, of_bare.median, of_bare.p99, of_ours.median / of_bare.median,
                of_ours.p99 / of_bare.p99);
}

BENCHMARK(BM_ReplyToAck)->Iterations(REPLIES)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
    return 0;
}
