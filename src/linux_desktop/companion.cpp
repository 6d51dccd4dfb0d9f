#include "linux_desktop/companion.hpp"

#include "linux_desktop/actions.hpp"
#include "linux_desktop/journal.hpp"
#include "linux_desktop/notification_task.hpp"
#include "linux_desktop/options.hpp"
#include "linux_desktop/planner.hpp"
#include "linux_desktop/platform.hpp"
#include "linux_desktop/session_rules.hpp"
#include "linux_desktop/snapshot.hpp"
#include "linux_desktop/tray.hpp"
#include "realtime/locations.hpp"
#include "support/event_signal.hpp"
#include "support/http_client.hpp"
#include "support/interrupt.hpp"
#include "support/status.hpp"
#include "support/task_set.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <limits>
#include <random>
#include <variant>

namespace korvex {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The one receive from the tray-action channel, pending from the start of the run to its end.
// It is never cancelled: Asio 1.81 leaves a buffered channel refusing every send once a pending
// receive has been cancelled (its send side goes to "block" instead of back to "buffer" until the
// next receive), so a wait that ended by its timer used to lose every click made during the cycle
// that followed. The action it takes is held here until a wait looks at it; meanwhile later
// actions wait in the channel, in order.
class ActionTake : public std::enable_shared_from_this<ActionTake> {
public:
    explicit ActionTake(TrayActionChannel& channel) : channel_(channel), bell_(channel.get_executor()) {}

    // Starts the receive (again). Runs on the channel's executor, as everything here does.
    void receive()
    {
        receiving_ = true;
        // A plain callback: no cancellation slot, so nothing but the channel's end cancels it.
        channel_.async_receive([self = shared_from_this()](boost::system::error_code error, TrayAction action) {
            self->receiving_ = false;
            if (!error) {
                self->held_ = std::move(action);
            } else {
                self->closed_ = true; // closed, or cancelled because the run ends
            }
            self->bell_.notify();
        });
    }

    // The action taken, if one is; taking it starts the receive of the next.
    std::optional<TrayAction> take()
    {
        if (!held_) {
            return std::nullopt;
        }
        std::optional<TrayAction> action = std::move(held_);
        held_.reset();
        receive();
        return action;
    }

    bool closed() const { return closed_; }

    // Completes once an action is held or the channel has closed.
    asio::awaitable<void> ready()
    {
        if (held_ || closed_) {
            co_return;
        }
        const bool rung = co_await bell_.wait();
        (void)rung; // a wait cancelled instead is looked at by its caller
    }

    // Ends a receive still pending, so that the channel's executor can run out of work.
    void stop()
    {
        if (receiving_) {
            channel_.cancel();
        }
    }

private:
    TrayActionChannel& channel_;
    EventSignal bell_; // rung by the receive's end
    std::optional<TrayAction> held_;
    bool receiving_ = false;
    bool closed_ = false;
};

namespace {

void report_abnormal_end(const TaskEnd& end)
{
    if (end.abnormal()) {
        status_line("action task failed: " + end.describe());
    }
}

// The one-shot open-active: fetch once and open the most recently active session.
asio::awaitable<Result<void>> open_active_session(HttpClient& client, const CompanionOptions& options, DesktopPlatform& platform,
                                                  const ToolProbe& tools)
{
    auto fetched = co_await fetch_desktop_snapshot(client, options.server_url);
    if (!fetched) {
        co_return std::unexpected(std::move(fetched.error()));
    }
    const auto target = active_session_target(fetched->snapshot.threads);
    if (!target) {
        co_return fail("no active Korvex session is available");
    }
    co_return co_await open_exact_session(platform, tools, *target);
}

// The poll loop, one function per state it can be in: after a cycle that worked, after one that
// failed, and after each way a wait can end. A cycle's outcome gives the wait before the next
// cycle or the end of the run; a wait's outcome gives the end of the run or nothing (go on).
class RunLoop {
public:
    RunLoop(const CompanionOptions& options, std::shared_ptr<DesktopPlatform> platform, const ToolProbe& tools,
            HttpClient& client, const std::filesystem::path& journal_path, Journal& journal, TaskSet& tasks, WaitSources& sources,
            std::optional<TrayHandle>& tray)
        : options_(options), platform_(std::move(platform)), tools_(tools), client_(client), journal_path_(journal_path),
          journal_(journal), tasks_(tasks), sources_(sources), tray_(tray)
    {
    }

    asio::awaitable<Result<void>> run()
    {
        while (true) {
            co_await drain_tasks(Drain::Finished);
            auto cycle = co_await poll_cycle(client_, options_.server_url, journal_path_, journal_);
            AfterCycle next;
            if (cycle) {
                next = co_await after_success(std::move(*cycle));
            } else {
                next = after_failure(std::move(cycle.error()));
            }
            if (auto* end = std::get_if<Result<void>>(&next)) {
                co_return std::move(*end);
            }
            WaitOutcome outcome = co_await wait_for_next_event(sources_, std::get<std::chrono::seconds>(next));
            std::optional<Result<void>> end =
                co_await std::visit([this](auto& happened) { return on(std::move(happened)); }, outcome);
            if (end) {
                co_return std::move(*end);
            }
        }
    }

private:
    // The wait before the next cycle, or the end of the run.
    using AfterCycle = std::variant<std::chrono::seconds, Result<void>>;

    asio::awaitable<AfterCycle> after_success(CycleResult cycle)
    {
        failures_ = 0;
        if (tray_) {
            const Result<void> updated = co_await update_tray(*tray_, std::move(cycle.tray));
            if (!updated) {
                // The service has ended with this failure: go on without the tray.
                status_line("tray unavailable (" + updated.error().message() + "); notifications remain active");
                tray_.reset();
            }
        }
        for (SessionNotification& notification : cycle.notifications) {
            if (tasks_.size() >= MAX_ACTION_TASKS) {
                status_line("notification action limit reached; preserving polling");
                break;
            }
            tasks_.spawn(notification_task(platform_, tools_, options_.server_url, std::move(notification)));
        }
        if (options_.once) {
            co_await drain_tasks(Drain::AwaitAll);
            co_return Result<void>{};
        }
        co_return std::chrono::seconds(options_.poll_seconds);
    }

    AfterCycle after_failure(Error error)
    {
        if (failures_ < std::numeric_limits<std::uint32_t>::max()) {
            ++failures_;
        }
        const std::uint64_t delay = retry_delay_secs(failures_);
        status_line("snapshot unavailable (retry " + std::to_string(delay) + "s): " + error.message());
        if (options_.once) {
            tasks_.abort_all();
            return Result<void>(std::unexpected(std::move(error)));
        }
        return std::chrono::seconds(delay);
    }

    asio::awaitable<std::optional<Result<void>>> on(Interrupted)
    {
        co_await drain_tasks(Drain::Stop);
        status_line("stopped");
        co_return Result<void>{};
    }

    asio::awaitable<std::optional<Result<void>>> on(TimerElapsed) { co_return std::nullopt; }

    asio::awaitable<std::optional<Result<void>>> on(TrayAction action)
    {
        auto handled = co_await handle_tray_action(*platform_, tools_, options_.server_url, std::move(action),
                                                   StopServerOperation(stop_configured_server));
        if (!handled) {
            status_line("tray action failed: " + handled.error().message());
            co_return std::nullopt;
        }
        if (handled->quit) {
            co_await drain_tasks(Drain::Stop);
            co_return Result<void>{};
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<Result<void>>> on(Error error)
    {
        co_await drain_tasks(Drain::Abort);
        co_return Result<void>(std::unexpected(std::move(error).context("listen for shutdown signal")));
    }

    enum class Drain {
        Finished, // report the tasks that have ended, wait for none
        AwaitAll, // wait for every task to end, reporting each
        Stop, // abort every task and wait for them to end
        Abort, // abort every task and leave at once
    };

    // Every way the loop lets its notification tasks end, in one place.
    asio::awaitable<void> drain_tasks(Drain how)
    {
        switch (how) {
        case Drain::Finished:
            for (const TaskEnd& end : tasks_.collect_finished()) {
                report_abnormal_end(end);
            }
            co_return;
        case Drain::Abort: tasks_.abort_all(); co_return;
        case Drain::Stop: tasks_.abort_all(); break;
        case Drain::AwaitAll: break;
        }
        // (GCC 12 miscompiles co_await inside a loop condition, so the awaits stand alone.)
        while (true) {
            const std::optional<TaskEnd> end = co_await tasks_.next_finished();
            if (!end) {
                break;
            }
            if (how == Drain::AwaitAll) {
                report_abnormal_end(*end);
            }
        }
    }

    const CompanionOptions& options_;
    const std::shared_ptr<DesktopPlatform> platform_;
    const ToolProbe& tools_;
    HttpClient& client_;
    const std::filesystem::path& journal_path_;
    Journal& journal_;
    TaskSet& tasks_;
    WaitSources& sources_;
    std::optional<TrayHandle>& tray_;
    std::uint32_t failures_ = 0; // failed cycles in a row
};

// Start-up: options, tools, the one-shot open, the journal, the tray; then the loop.
asio::awaitable<Result<CompanionEnd>> run_companion(std::vector<std::string> arguments, asio::any_io_executor workers)
{
    auto command_line = parse_command_line(arguments);
    if (!command_line) {
        co_return std::unexpected(std::move(command_line.error()));
    }
    if (std::holds_alternative<HelpRequested>(*command_line)) {
        co_return CompanionEnd::HelpRequested;
    }
    const CompanionOptions options = std::get<CompanionOptions>(std::move(*command_line));

    const std::shared_ptr<DesktopPlatform> platform = std::make_shared<LinuxPlatform>();
    const ToolProbe tools = probe_tools(*platform);
    report_tools(tools);
    print_platform_hints();
    if (auto ready = options.open_active ? check_open_requirements(tools) : check_notify_requirements(tools); !ready) {
        co_return std::unexpected(std::move(ready.error()));
    }
    if (options.diagnose) {
        co_return CompanionEnd::Finished;
    }

    // The loop's own client runs on the loop's executor: its transfers complete where the loop
    // awaits them, and the bodies are received and decoded on one thread, so no worker wakes for them.
    auto client = HttpClient::create(co_await asio::this_coro::executor, HTTP_TIMEOUT_SECS);
    if (!client) {
        co_return std::unexpected(std::move(client.error()).context("build desktop snapshot client"));
    }
    if (options.open_active) {
        const Result<void> opened = co_await open_active_session(**client, options, *platform, tools);
        if (!opened) {
            co_return std::unexpected(opened.error());
        }
        co_return CompanionEnd::Finished;
    }

    const std::filesystem::path journal_path = options.state_file.value_or(default_journal_path());
    auto journal = load_journal(journal_path);
    if (!journal) {
        co_return std::unexpected(std::move(journal.error()));
    }

    TaskSet tasks(workers);
    const auto channel = make_tray_action_channel(co_await asio::this_coro::executor);
    WaitSources sources(channel.get()); // taking before the tray can send
    TrayActionSender sender(channel);
    std::optional<TrayHandle> tray;
    if (!options.no_tray) {
        TrayState empty;
        tray = co_await spawn_tray(std::move(empty), std::move(sender));
    }

    RunLoop loop(options, platform, tools, **client, journal_path, *journal, tasks, sources, tray);
    const Result<void> ended = co_await loop.run();
    if (!ended) {
        co_return std::unexpected(ended.error());
    }
    co_return CompanionEnd::Finished;
}

// Completes when the timer expires or the wait is cancelled. The losers of every wait are
// cancelled, so this ends with an error code rather than an exception thrown and caught.
asio::awaitable<void> timer_expiry(asio::steady_timer& timer)
{
    const auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
}

// Sleeps until the interrupt, the timer or the take may be ready.
asio::awaitable<void> sleep_until_ready(WaitSources& sources, asio::steady_timer& timer)
{
    if (sources.channel == nullptr) {
        co_await (sources.interrupts->ready() || timer_expiry(timer));
        co_return;
    }
    co_await (sources.interrupts->ready() || timer_expiry(timer) || sources.take->ready());
}

} // namespace

asio::awaitable<Result<CycleResult>> poll_cycle(HttpClient& client, const std::string& server_url,
                                                const std::filesystem::path& journal_path, Journal& journal)
{
    auto fetched = co_await fetch_desktop_snapshot(client, server_url);
    if (!fetched) {
        co_return std::unexpected(std::move(fetched.error()));
    }
    CycleResult result{.notifications = plan_notifications(journal, fetched->snapshot), .tray = tray_state(*fetched)};
    recycle_desktop_snapshot(std::move(fetched->snapshot));
    if (auto saved = save_journal(journal, journal_path); !saved) {
        co_return std::unexpected(std::move(saved.error()));
    }
    co_return result;
}

std::shared_ptr<TrayActionChannel> make_tray_action_channel(asio::any_io_executor executor)
{
    return std::make_shared<TrayActionChannel>(std::move(executor), ACTION_CHANNEL_CAPACITY - 1);
}

WaitSources::WaitSources(TrayActionChannel* channel) : channel(channel)
{
    if (channel != nullptr) {
        take = std::make_shared<ActionTake>(*channel);
        take->receive();
    }
}

WaitSources::~WaitSources()
{
    if (take) {
        take->stop();
    }
}

std::uint64_t retry_delay_secs(std::uint32_t failures)
{
    const std::uint64_t seconds = std::uint64_t{1} << std::min<std::uint32_t>(failures, 6);
    return std::clamp<std::uint64_t>(seconds, 2, 60);
}

asio::awaitable<WaitOutcome> wait_for_next_event(WaitSources& sources, std::chrono::milliseconds delay)
{
    const auto executor = co_await asio::this_coro::executor;
    if (!sources.interrupts) {
        auto listener = InterruptListener::install(executor);
        if (!listener) {
            co_return std::move(listener.error());
        }
        sources.interrupts = std::move(*listener);
    }
    // Only an interrupt during a wait counts.
    sources.interrupts->discard_pending();
    asio::steady_timer timer(executor, delay);

    thread_local std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<int> first(0, 2);
    while (true) {
        const int start = first(random);
        for (int turn = 0; turn < 3; ++turn) {
            switch ((start + turn) % 3) {
            case 0:
                if (sources.interrupts->take_pending()) {
                    co_return Interrupted{};
                }
                break;
            case 1:
                if (sources.channel != nullptr) {
                    if (auto action = sources.take->take()) {
                        co_return std::move(*action);
                    }
                    if (sources.take->closed()) {
                        sources.channel = nullptr; // closed for good: later waits no longer listen to it
                    }
                }
                break;
            default:
                if (timer.expiry() <= asio::steady_timer::clock_type::now()) {
                    co_return TimerElapsed{};
                }
            }
        }
        // Nothing is ready: sleep until one of the three may be, then look again in random order.
        co_await sleep_until_ready(sources, timer);
    }
}

boost::asio::awaitable<Result<CompanionEnd>> run_desktop_companion(std::vector<std::string> arguments,
                                                                   boost::asio::any_io_executor workers)
{
    co_return co_await run_companion(std::move(arguments), std::move(workers));
}

} // namespace korvex
