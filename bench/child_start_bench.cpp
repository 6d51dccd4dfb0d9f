// What starting one child costs the companion: the CPU of this process's own threads (the
// child's own is not counted) and the wall time until the awaited child has been reaped, for
// `true` run through run_child, in a process that holds what the companion holds at 200 or
// 10,000 sessions (the decoded snapshot, its body and the journal). Starting a child used to copy
// the page tables of the whole process; it should cost the same at any size now.

#include "linux_desktop/planner.hpp"
#include "linux_desktop/snapshot.hpp"
#include "support/malloc_arenas.hpp"
#include "support/process.hpp"

#include "sample_snapshot.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <ctime>
#include <string>

namespace {

namespace asio = boost::asio;

double clock_seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_RunChild(benchmark::State& state)
{
    const int sessions = static_cast<int>(state.range(0));
    const std::string body = korvex::bench::sample_snapshot(sessions);
    auto snapshot = korvex::read_desktop_snapshot(body);
    if (!snapshot) {
        state.SkipWithError("decode failed");
        return;
    }
    korvex::Journal journal;
    for (int pass = 0; pass < sessions / 32 + 2; ++pass)
        benchmark::DoNotOptimize(korvex::plan_notifications(journal, *snapshot));

    asio::io_context io;
    double wall = 0;
    for (auto _ : state) {
        const double cpu_before = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double wall_before = clock_seconds(CLOCK_MONOTONIC);
        auto run = asio::co_spawn(io, korvex::run_child("true", {}), asio::use_future);
        io.run();
        io.restart();
        const auto output = run.get();
        if (!output || !output->success)
            state.SkipWithError("true failed");
        wall += clock_seconds(CLOCK_MONOTONIC) - wall_before;
        state.SetIterationTime(clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before);
    }
    state.counters["wall_us"] = wall / static_cast<double>(state.iterations()) * 1e6;
    state.counters["sessions_held"] = static_cast<double>(snapshot->threads.size());
}
BENCHMARK(BM_RunChild)->ArgNames({"sessions"})->Arg(200)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    korvex::bound_malloc_arenas();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
