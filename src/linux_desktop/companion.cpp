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

#include <boost/asio/experimental/parallel_group.hpp>

#include <limits>
#include <random>

namespace korvex {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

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

    auto client = HttpClient::create(workers, HTTP_TIMEOUT_SECS);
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
    auto channel = std::make_shared<TrayActionChannel>(co_await asio::this_coro::executor, ACTION_CHANNEL_CAPACITY);
    TrayActionSender sender(channel);
    std::optional<TrayHandle> tray;
    if (!options->no_tray) {
        TrayState empty;
        tray = co_await spawn_tray(std::move(empty), std::move(sender));
    }
    WaitSources sources(channel.get());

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

// Takes an action that is ready without waiting: one held from an earlier wait first.
std::optional<TrayAction> take_ready_action(WaitSources& sources)
{
    if (sources.held) {
        auto action = std::move(sources.held);
        sources.held.reset();
        return action;
    }
    if (sources.channel == nullptr) {
        return std::nullopt;
    }
    std::optional<TrayAction> taken;
    sources.channel->try_receive([&](boost::system::error_code error, TrayAction action) {
        if (!error) {
            taken = std::move(action);
        }
    });
    if (!taken && !sources.channel->is_open()) {
        sources.channel = nullptr; // closed for good: later waits no longer listen to it
    }
    return taken;
}

// Sleeps until the interrupt, the timer or the channel may be ready. All three results are
// looked at, not only the first: a take that completed while the others were being cancelled
// keeps its action for the round that follows.
asio::awaitable<void> sleep_until_ready(WaitSources& sources, asio::steady_timer& timer)
{
    if (sources.channel == nullptr) {
        co_await (sources.interrupts->ready() || timer.async_wait(asio::use_awaitable));
        co_return;
    }
    const auto executor = co_await asio::this_coro::executor;
    auto [order, interrupt_error, timer_error, receive_error, action] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, sources.interrupts->ready(), asio::deferred), timer.async_wait(asio::deferred),
            sources.channel->async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!receive_error) {
        sources.held = std::move(action);
    } else if (receive_error == asio::experimental::channel_errc::channel_closed) {
        sources.channel = nullptr; // closed for good: later waits no longer listen to it
    }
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
    if (auto saved = save_journal(journal, journal_path); !saved) {
        co_return std::unexpected(std::move(saved.error()));
    }
    co_return result;
}

WaitSources::WaitSources(TrayActionChannel* channel) : channel(channel) {}
WaitSources::~WaitSources() = default;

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
                if (auto action = take_ready_action(sources)) {
                    co_return std::move(*action);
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
