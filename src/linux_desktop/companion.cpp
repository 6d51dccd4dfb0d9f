#include "linux_desktop/companion.hpp"

#include "realtime/locations.hpp"
#include "linux_desktop/actions.hpp"
#include "linux_desktop/journal.hpp"
#include "linux_desktop/notification_task.hpp"
#include "linux_desktop/options.hpp"
#include "linux_desktop/planner.hpp"
#include "linux_desktop/platform.hpp"
#include "linux_desktop/session_rules.hpp"
#include "linux_desktop/snapshot.hpp"
#include "linux_desktop/tray.hpp"
#include "support/http_client.hpp"
#include "support/interrupt.hpp"
#include "support/status.hpp"
#include "support/task_set.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <limits>
#include <random>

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
            self->bell_.cancel();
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
        bell_.expires_at(asio::steady_timer::time_point::max());
        const auto [rung] = co_await bell_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)rung; // the receive's end cancels the bell: that is the ring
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
    asio::steady_timer bell_;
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

asio::awaitable<void> stop_all_tasks(TaskSet& tasks)
{
    tasks.abort_all();
    // (GCC 12 miscompiles co_await inside a loop condition, so the awaits stand alone.)
    while (true) {
        const std::optional<TaskEnd> end = co_await tasks.next_finished();
        if (!end) {
            break;
        }
    }
}

// The one-shot open-active: fetch once and open the most recently active session.
asio::awaitable<Result<void>> open_active_session(HttpClient& client, const CompanionOptions& options,
                                                  DesktopPlatform& platform, const ToolProbe& tools)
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

asio::awaitable<Result<void>> run_companion(std::vector<std::string> arguments, asio::any_io_executor workers)
{
    auto options = parse_args(arguments);
    if (!options) {
        co_return std::unexpected(std::move(options.error()));
    }

    const std::shared_ptr<DesktopPlatform> platform = std::make_shared<LinuxPlatform>();
    const ToolProbe tools = probe_tools(*platform);
    report_tools(tools);
    print_platform_hints();
    if (auto ready = options->open_active ? check_open_requirements(tools) : check_notify_requirements(tools);
        !ready) {
        co_return std::unexpected(std::move(ready.error()));
    }
    if (options->diagnose) {
        co_return Result<void>{};
    }

    // The loop's own client runs on the loop's executor: its transfers complete where the loop
    // awaits them, and the bodies are received and decoded on one thread, so no worker wakes for them.
    auto client = HttpClient::create(co_await asio::this_coro::executor, HTTP_TIMEOUT_SECS);
    if (!client) {
        co_return std::unexpected(std::move(client.error()).context("build desktop snapshot client"));
    }
    if (options->open_active) {
        co_return co_await open_active_session(**client, *options, *platform, tools);
    }

    const std::filesystem::path journal_path = options->state_file.value_or(default_journal_path());
    auto journal = load_journal(journal_path);
    if (!journal) {
        co_return std::unexpected(std::move(journal.error()));
    }

    std::uint32_t failures = 0;
    TaskSet tasks(workers);
    const auto channel = make_tray_action_channel(co_await asio::this_coro::executor);
    WaitSources sources(channel.get()); // taking before the tray can send
    TrayActionSender sender(channel);
    std::optional<TrayHandle> tray;
    if (!options->no_tray) {
        TrayState empty;
        tray = co_await spawn_tray(std::move(empty), std::move(sender));
    }

    while (true) {
        for (const TaskEnd& end : tasks.collect_finished()) {
            report_abnormal_end(end);
        }

        auto cycle = co_await poll_cycle(**client, options->server_url, journal_path, *journal);
        std::uint64_t delay = options->poll_seconds;
        if (cycle) {
            failures = 0;
            if (tray) {
                const Result<void> updated = co_await update_tray(*tray, std::move(cycle->tray));
                if (!updated) {
                    // The service has ended with this failure: go on without the tray.
                    status_line("tray unavailable (" + updated.error().message() + "); notifications remain active");
                    tray.reset();
                }
            }
            for (SessionNotification& notification : cycle->notifications) {
                if (tasks.size() >= MAX_ACTION_TASKS) {
                    status_line("notification action limit reached; preserving polling");
                    break;
                }
                tasks.spawn(notification_task(platform, tools, options->server_url, std::move(notification)));
            }
            if (options->once) {
                while (true) {
                    const std::optional<TaskEnd> end = co_await tasks.next_finished();
                    if (!end) {
                        break;
                    }
                    report_abnormal_end(*end);
                }
                co_return Result<void>{};
            }
        } else {
            if (failures < std::numeric_limits<std::uint32_t>::max()) {
                ++failures;
            }
            delay = retry_delay_secs(failures);
            status_line("snapshot unavailable (retry " + std::to_string(delay) + "s): " + cycle.error().message());
            if (options->once) {
                tasks.abort_all();
                co_return std::unexpected(std::move(cycle.error()));
            }
        }

        WaitOutcome outcome = co_await wait_for_next_event(sources, std::chrono::seconds(delay));
        if (std::holds_alternative<Interrupted>(outcome)) {
            co_await stop_all_tasks(tasks);
            status_line("stopped");
            co_return Result<void>{};
        }
        if (auto* error = std::get_if<Error>(&outcome)) {
            tasks.abort_all();
            co_return std::unexpected(std::move(*error).context("listen for shutdown signal"));
        }
        if (auto* action = std::get_if<TrayAction>(&outcome)) {
            auto handled = co_await handle_tray_action(*platform, tools, options->server_url, std::move(*action),
                                                       StopServerOperation(stop_configured_server));
            if (!handled) {
                status_line("tray action failed: " + handled.error().message());
            } else if (handled->quit) {
                co_await stop_all_tasks(tasks);
                co_return Result<void>{};
            }
        }
    }
}

// Sleeps until the interrupt, the timer or the take may be ready.
asio::awaitable<void> sleep_until_ready(WaitSources& sources, asio::steady_timer& timer)
{
    if (sources.channel == nullptr) {
        co_await (sources.interrupts->ready() || timer.async_wait(asio::use_awaitable));
        co_return;
    }
    co_await (sources.interrupts->ready() || timer.async_wait(asio::use_awaitable) || sources.take->ready());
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

boost::asio::awaitable<Result<void>> run_desktop_companion(std::vector<std::string> arguments,
                                                           boost::asio::any_io_executor workers)
{
    co_return co_await run_companion(std::move(arguments), std::move(workers));
}

} // namespace korvex
