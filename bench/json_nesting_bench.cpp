// Reading documents whose values nest millions of levels deep: in a snapshot's ignored member,
// in a session's pending approvals, in the mobile state's pending approvals and in the control
// plane's value (kept whole). Run one case at a time under `/usr/bin/time -v` (e.g.
// --benchmark_filter=BM_DeepIgnoredMember/) to see its peak memory, the 12 MB body included.

#include "linux_desktop/snapshot.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

namespace {

constexpr std::size_t DEPTH = 6'000'000; // 12 MB of brackets

// `before`, the nested arrays, then `after`, built in place without temporary copies.
std::string deep_document(std::string_view before, std::string_view after)
{
    std::string body;
    body.reserve(before.size() + 2 * DEPTH + after.size());
    body.append(before).append(DEPTH, '[').append(DEPTH, ']').append(after);
    return body;
}

template <class Read> void read_deep(benchmark::State& state, std::string_view before, std::string_view after, Read read)
{
    const std::string body = deep_document(before, after);
    for (auto _ : state) {
        if (!read(body))
            state.SkipWithError("decode failed");
    }
}

bool one_session(std::string_view body)
{
    auto snapshot = korvex::read_desktop_snapshot(body);
    benchmark::DoNotOptimize(snapshot);
    return snapshot && snapshot->threads.size() == 1;
}

void BM_DeepIgnoredMember(benchmark::State& state)
{
    read_deep(state, R"({"threads":[{"id":"t","extra":)", "}]}", one_session);
}
BENCHMARK(BM_DeepIgnoredMember)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeepSessionPendingApprovals(benchmark::State& state)
{
    read_deep(state, R"({"threads":[{"id":"t","pendingApprovals":[)", "]}]}", one_session);
}
BENCHMARK(BM_DeepSessionPendingApprovals)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeepMobileStatePendingApprovals(benchmark::State& state)
{
    read_deep(state, R"({"pendingApprovals":[)", "]}", [](std::string_view body) {
        auto approvals = korvex::read_pending_approval_state(body);
        benchmark::DoNotOptimize(approvals);
        return approvals && approvals->pending_approval_count() == 1;
    });
}
BENCHMARK(BM_DeepMobileStatePendingApprovals)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeepControlPlane(benchmark::State& state)
{
    read_deep(state, R"({"control_plane":)", "}", [](std::string_view body) {
        auto snapshot = korvex::read_desktop_snapshot(body);
        benchmark::DoNotOptimize(snapshot);
        return snapshot.has_value();
    });
}
BENCHMARK(BM_DeepControlPlane)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
