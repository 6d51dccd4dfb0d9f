// The CPU one poll cycle costs the companion (fetch, decode, plan, tray state, journal save)
// against the local test server, beside what one long-lived curl handle spends on the bare
// fetch of the same two bodies. Times are CPU seconds of the companion's own threads (the loop
// and the workers; the server's thread is not counted), per cycle.
//
// The cycle runs the way the run loop runs it: the loop on this thread, the workers on as many
// threads as the machine has cores. `client_on_loop` says where the HTTP client runs: 0 on the
// workers, 1 on the loop's own executor (as the companion runs it). The allocator is set up as
// the companion's main sets it up, unless the first argument is --system-malloc.

#include "common/http_test_server.hpp"
#include "linux_desktop/companion.hpp"
#include "linux_desktop/snapshot.hpp"
#include "linux_desktop/tray.hpp"
#include "support/http_client.hpp"
#include "support/malloc_arenas.hpp"

#include "sample_snapshot.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <pthread.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using korvex::testing::HttpTestResponse;
using korvex::testing::HttpTestServer;

double clock_seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The run loop's executor on this thread and a pool of workers, with the CPU clocks of both.
class Runtime {
public:
    Runtime()
    {
        const unsigned count = std::max(1U, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this] { workers_.run(); });
            clockid_t clock{};
            pthread_getcpuclockid(threads_.back().native_handle(), &clock);
            clocks_.push_back(clock);
        }
    }
    ~Runtime()
    {
        guard_.reset();
        workers_.stop();
        for (std::thread& thread : threads_)
            thread.join();
    }

    asio::io_context& loop() { return loop_; }
    asio::any_io_executor workers() { return workers_.get_executor(); }

    // CPU seconds spent so far by the loop (this thread) and every worker.
    double cpu_seconds() const
    {
        double total = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        for (const clockid_t clock : clocks_)
            total += clock_seconds(clock);
        return total;
    }

    template <class T> T run(asio::awaitable<T> task)
    {
        std::optional<T> result;
        asio::co_spawn(loop_, std::move(task), [&](std::exception_ptr error, T value) {
            if (error)
                std::rethrow_exception(error);
            result = std::move(value);
        });
        loop_.run();
        loop_.restart();
        return std::move(*result);
    }

private:
    asio::io_context loop_{1};
    asio::io_context workers_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{workers_.get_executor()};
    std::vector<std::thread> threads_;
    std::vector<clockid_t> clocks_;
};

// Serves a snapshot of `sessions` sessions and the matching mobile state.
struct ControlPlane {
    explicit ControlPlane(int sessions, bool most_wait = false)
    {
        snapshot.body = korvex::bench::sample_snapshot(sessions, most_wait);
        mobile_state.body = korvex::bench::sample_mobile_state(sessions);
        snapshot.headers = {{"Content-Type", "application/json"}};
        mobile_state.headers = {{"Content-Type", "application/json"}};
        server.respond("/desktop/snapshot", snapshot);
        server.respond("/desktop/mobile-state", mobile_state);
    }
    korvex::testing::WithoutProxies no_proxies;
    HttpTestServer server;
    HttpTestResponse snapshot;
    HttpTestResponse mobile_state;
};

// Plans over the snapshot until nothing is left to announce: the journal a long run over this
// snapshot holds (over the cap when more than 256 sessions wait), and cycles that raise nothing.
void settle(korvex::Journal& journal, const std::string& snapshot_body)
{
    auto snapshot = korvex::read_desktop_snapshot(snapshot_body);
    if (!snapshot)
        return;
    // Enough passes to announce every session 32 at a time, and one more that finds nothing.
    const std::size_t passes = snapshot->threads.size() / 32 + 2;
    for (std::size_t pass = 0; pass < passes; ++pass) {
        if (korvex::plan_notifications(journal, *snapshot).empty())
            return;
    }
}

// range(0) sessions, range(1) client on the loop, range(2) milliseconds of idleness
// before each cycle, as between the companion's cycles: caches and clocks have cooled down;
// range(3): 0 a third of the sessions wait and the journal starts empty (its first cycles
// announce), 1 the same snapshot with every waiting session announced already, 2 all but a third
// of the sessions wait, announced already (the journal then holds far more than its cap).
void BM_PollCycle(benchmark::State& state)
{
    const int sessions = static_cast<int>(state.range(0));
    const bool client_on_loop = state.range(1) != 0;
    const auto idle = std::chrono::milliseconds(state.range(2));
    const int journal_kind = static_cast<int>(state.range(3));
    ControlPlane control_plane(sessions, journal_kind == 2);
    Runtime runtime;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("korvex-poll-cycle-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path journal_path = folder / "journal.json";
    korvex::Journal journal;
    if (journal_kind != 0)
        settle(journal, control_plane.snapshot.body);
    auto client =
        korvex::HttpClient::create(client_on_loop ? asio::any_io_executor(runtime.loop().get_executor()) : runtime.workers(),
                                   std::chrono::milliseconds(10000));
    if (!client) {
        state.SkipWithError("no HTTP client");
        return;
    }
    const std::string url = control_plane.server.url();
    std::size_t announced = 0;
    const auto cycle = [&] {
        auto result = runtime.run(korvex::poll_cycle(**client, url, journal_path, journal));
        if (!result)
            state.SkipWithError(result.error().report().c_str());
        else
            announced += result->notifications.size();
        benchmark::DoNotOptimize(result);
    };
    cycle(); // connects and plans the first notifications, as the first cycle of a run does
    announced = 0;

    for (auto _ : state) {
        if (idle.count() > 0)
            std::this_thread::sleep_for(idle);
        const double before = runtime.cpu_seconds();
        cycle();
        state.SetIterationTime(runtime.cpu_seconds() - before);
    }
    state.counters["body_bytes"] =
        static_cast<double>(control_plane.snapshot.body.size() + control_plane.mobile_state.body.size());
    state.counters["journal_entries"] = static_cast<double>(journal.sessions.size());
    state.counters["announced_per_cycle"] = static_cast<double>(announced) / static_cast<double>(state.iterations());
    client->reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PollCycle)
    ->ArgNames({"sessions", "client_on_loop", "idle_ms", "journal"})
    ->ArgsProduct({{20, 200, 2000, 10000}, {0, 1}, {0}, {0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollCycle)
    ->Name("BM_PollCycleSettled")
    ->ArgNames({"sessions", "client_on_loop", "idle_ms", "journal"})
    ->ArgsProduct({{200, 2000, 10000}, {1}, {0}, {1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollCycle)
    ->Name("BM_PollCycleAfterIdle")
    ->ArgNames({"sessions", "client_on_loop", "idle_ms", "journal"})
    ->ArgsProduct({{200, 2000}, {0, 1}, {250}, {0}})
    ->Iterations(16)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The parts of one cycle alone, on this thread: decoding both bodies, planning with the tray
// state, saving the journal; the journal settled (every waiting session announced), with a third
// or all but a third of the sessions waiting.
void BM_CyclePart(benchmark::State& state)
{
    const int sessions = static_cast<int>(state.range(0));
    const int part = static_cast<int>(state.range(1));
    const bool most_wait = state.range(2) != 0;
    const std::string snapshot_body = korvex::bench::sample_snapshot(sessions, most_wait);
    const std::string mobile_state_body = korvex::bench::sample_mobile_state(sessions);
    auto snapshot = korvex::read_desktop_snapshot(snapshot_body);
    auto approvals = korvex::read_pending_approval_state(mobile_state_body);
    if (!snapshot || !approvals) {
        state.SkipWithError("decode failed");
        return;
    }
    korvex::FetchedSnapshot fetched{.snapshot = std::move(*snapshot), .pending_approvals = approvals->pending_approval_count()};
    korvex::Journal journal;
    settle(journal, snapshot_body);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("korvex-cycle-part-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    for (auto _ : state) {
        const double before = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        if (part == 0) {
            auto decoded = korvex::read_desktop_snapshot(snapshot_body);
            auto counted = korvex::read_pending_approval_state(mobile_state_body);
            benchmark::DoNotOptimize(decoded);
            benchmark::DoNotOptimize(counted);
        } else if (part == 1) {
            auto notifications = korvex::plan_notifications(journal, fetched.snapshot);
            auto tray = korvex::tray_state(fetched);
            benchmark::DoNotOptimize(notifications);
            benchmark::DoNotOptimize(tray);
        } else if (!korvex::save_journal(journal, folder / "journal.json")) {
            state.SkipWithError("save failed");
        }
        state.SetIterationTime(clock_seconds(CLOCK_THREAD_CPUTIME_ID) - before);
    }
    state.counters["journal_entries"] = static_cast<double>(journal.sessions.size());
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CyclePart)
    ->ArgNames({"sessions", "decode0_plan1_save2", "most_wait"})
    ->ArgsProduct({{200, 10000}, {0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// The same two GETs through one long-lived curl handle on this thread, bodies kept in memory.
void BM_BareFetch(benchmark::State& state)
{
    const int sessions = static_cast<int>(state.range(0));
    ControlPlane control_plane(sessions);
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const std::string snapshot_url = control_plane.server.url("/desktop/snapshot?profile=menu");
    const std::string mobile_state_url = control_plane.server.url("/desktop/mobile-state");
    const auto fetch = [&] {
        for (const std::string* url : {&snapshot_url, &mobile_state_url}) {
            body.clear();
            curl_easy_setopt(curl, CURLOPT_URL, url->c_str());
            if (curl_easy_perform(curl) != CURLE_OK)
                state.SkipWithError("fetch failed");
            benchmark::DoNotOptimize(body.data());
        }
    };
    fetch();
    for (auto _ : state) {
        const double before = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        fetch();
        state.SetIterationTime(clock_seconds(CLOCK_THREAD_CPUTIME_ID) - before);
    }
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_BareFetch)
    ->ArgNames({"sessions"})
    ->Arg(20)
    ->Arg(200)
    ->Arg(2000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--system-malloc") {
        argv[1] = argv[0];
        --argc;
        ++argv;
    } else {
        korvex::bound_malloc_arenas();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
