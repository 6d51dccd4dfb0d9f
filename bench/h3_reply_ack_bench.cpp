// One reply to its matching acknowledgement on loopback, from submit_notification_reply's start to
// its success, over HTTP/3 (pairing token fetch, QUIC and TLS handshakes included) beside HTTP/2
// in the same run, each reply on new connections as in the companion. Real peers: quic-go's
// HTTP/3 server on UDP port+1 with the pinned certificate, a grpc++ server on TCP port+1, an HTTP
// server for the token. Reports the median and the 99th percentile of each and the ratio of the
// medians.

#include "common/background_runtime.hpp"
#include "common/grpc_test_server.hpp"
#include "common/h3_test_peer.hpp"
#include "common/http_test_server.hpp"
#include "common/reply_samples.hpp"
#include "common/test_certificate.hpp"
#include "common/test_support.hpp"
#include "korvex/v1/frames.pb.h"
#include "realtime/reply_submission.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace korvex;
using namespace korvex::testing;

constexpr int REPLIES = 300;
// The control plane: gRPC over HTTP/2 and HTTP/3 on its port plus one, the token on its port.
struct ControlPlane {
    ControlPlane()
    {
        HttpTestResponse token;
        token.headers = {{"Content-Type", "application/json"}};
        token.body = R"({"pairingTokenId":"id-1","pairingToken":"token-1"})";
        http.respond("/api/mobile/connection-code", token);
    }

    WithoutProxies no_proxies;
    TempDir dir;
    ScopedEnv store{"AGENT_CONTROL_PLANE_STORE", (dir / "agent-control-plane.sqlite").string()};
    fs::path state = dir / "agent-control-plane.h3-local-cert.json";
    TestCertificate certificate = make_test_certificate("localhost");
    GrpcTestServer h2{[](GrpcTestCall& call) {
        call.read();
        call.write(testing::command_ack_bytes(testing::SAMPLE_MUTATION_ID));
        call.wait_cancelled();
    }};
    HttpTestServer http{static_cast<std::uint16_t>(h2.port() - 1)};
    H3TestPeer h3{
        dir / "h3", certificate, {testing::command_ack_bytes(testing::SAMPLE_MUTATION_ID)}, "answer", H3PeerProgram::quic_go,
        h2.port()};
};

ControlPlane& plane()
{
    static ControlPlane instance;
    return instance;
}

// The submission runs on a runtime of its own, as on the companion's workers; the benchmark waits.
bool submit(BackgroundRuntime& runtime)
{
    const std::string base_url = plane().h2.base_url();
    const std::string reply = "Ship it";
    return runtime.await(submit_notification_reply(base_url, testing::sample_notification(), reply)).has_value();
}

std::map<std::string, double> medians;

void measure(benchmark::State& state, const std::string& name)
{
    BackgroundRuntime runtime;
    std::vector<double> samples;
    samples.reserve(REPLIES);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = submit(runtime);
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

void BM_ReplyAckOverHttp3(benchmark::State& state)
{
    write_file(plane().state, plane().certificate.state_json());
    const std::size_t h2_before = plane().h2.calls();
    measure(state, "h3");
    if (plane().h2.calls() != h2_before) {
        state.SkipWithError("a reply went over HTTP/2: the HTTP/3 attempt failed");
    }
}

void BM_ReplyAckOverHttp2(benchmark::State& state)
{
    // Without the certificate state there is no pin, and HTTP/2 is the only endpoint.
    fs::remove(plane().state);
    measure(state, "h2");
}

BENCHMARK(BM_ReplyAckOverHttp3)->Iterations(REPLIES)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplyAckOverHttp2)->Iterations(REPLIES)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (medians.count("h3") != 0 && medians.count("h2") != 0) {
        std::printf("median HTTP/3 %.2f ms, HTTP/2 %.2f ms, ratio H3/H2 %.2f\n", medians["h3"] / 1000.0, medians["h2"] / 1000.0,
                    medians["h3"] / medians["h2"]);
    }
    return 0;
}
