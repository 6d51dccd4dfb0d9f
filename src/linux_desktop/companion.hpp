#pragma once
// The companion's run: start-up, the one-shot open and the poll loop.

#include "linux_desktop/journal.hpp"
#include "linux_desktop/planner.hpp"
#include "linux_desktop/tray.hpp"
#include "linux_desktop/tray_action.hpp"
#include "support/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvex {

class ActionTake;
class HttpClient;
class InterruptListener;

inline constexpr std::size_t ACTION_CHANNEL_CAPACITY = 32;
inline constexpr std::size_t MAX_ACTION_TASKS = 32;

// How a run that did not fail ended: done (quit, interrupted, --once, --diagnose, the one-shot
// open), or at once because the command line asked for the usage, which the caller prints.
enum class CompanionEnd { Finished, HelpRequested };

// Runs the whole companion on the calling executor (the run loop's own); everything it starts
// runs on `workers`. `arguments` are the process arguments after the program name.
boost::asio::awaitable<Result<CompanionEnd>> run_desktop_companion(std::vector<std::string> arguments,
                                                                   boost::asio::any_io_executor workers);

// What one successful poll cycle gives the loop: the notifications to raise, in planner order,
// and the tray state of the fetched snapshot.
struct CycleResult {
    std::vector<SessionNotification> notifications;
    TrayState tray;
};

// One poll cycle: fetch, plan (changing `journal` in place), derive the tray state, save. A failed
// save drops the cycle's notifications, but the journal in memory keeps the plan's changes.
boost::asio::awaitable<Result<CycleResult>> poll_cycle(HttpClient& client, const std::string& server_url,
                                                       const std::filesystem::path& journal_path, Journal& journal);

// The back-off after `failures` failed cycles in a row: 2, 4, 8, 16, 32, then 60 seconds.
std::uint64_t retry_delay_secs(std::uint32_t failures);

// What a wait between cycles can end with.
struct Interrupted {};
struct TimerElapsed {};
using WaitOutcome = std::variant<Interrupted, TimerElapsed, TrayAction, Error>;

// The tray-action channel of a run. At most ACTION_CHANNEL_CAPACITY actions wait in all: the
// channel buffers one fewer, because the waits' take (below) holds one more.
std::shared_ptr<TrayActionChannel> make_tray_action_channel(boost::asio::any_io_executor executor);

// What the waits of one run share: the interrupt listener (set up by the first wait, so SIGINT
// keeps its default action until then), and the tray-action channel until it closes with the one
// take that waits on it for the whole run (created with the sources, on the channel's executor,
// and ended with them; the channel must outlive them).
struct WaitSources {
    explicit WaitSources(TrayActionChannel* channel);
    ~WaitSources();
    WaitSources(const WaitSources&) = delete;
    WaitSources& operator=(const WaitSources&) = delete;

    std::unique_ptr<InterruptListener> interrupts;
    TrayActionChannel* channel; // null once closed
    std::shared_ptr<ActionTake> take;
};

// Waits for the interrupt, the next tray action or the end of `delay`, whichever comes first;
// when several are ready, one chosen from a random start wins. An action that another outcome beat
// is kept for the next wait. Runs on the run loop's executor (the channel's).
boost::asio::awaitable<WaitOutcome> wait_for_next_event(WaitSources& sources, std::chrono::milliseconds delay);

} // namespace korvex
