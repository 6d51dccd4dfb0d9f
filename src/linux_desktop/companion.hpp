#pragma once
// The companion's run: start-up, the one-shot open and the poll loop.

#include "linux_desktop/tray_action.hpp"
#include "support/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvex {

class InterruptListener;

inline constexpr std::size_t ACTION_CHANNEL_CAPACITY = 32;
inline constexpr std::size_t MAX_ACTION_TASKS = 32;

// Runs the whole companion on the calling executor (the run loop's own); everything it starts
// runs on `workers`. `arguments` are the process arguments after the program name.
boost::asio::awaitable<Result<void>> run_desktop_companion(std::vector<std::string> arguments,
                                                           boost::asio::any_io_executor workers);

// The back-off after `failures` failed cycles in a row: 2, 4, 8, 16, 32, then 60 seconds.
std::uint64_t retry_delay_secs(std::uint32_t failures);

// What a wait between cycles can end with.
struct Interrupted {};
struct TimerElapsed {};
using WaitOutcome = std::variant<Interrupted, TimerElapsed, TrayAction, Error>;

// What the waits of one run share: the interrupt listener (set up by the first wait, so SIGINT
// keeps its default action until then), the tray-action channel until it closes, and an action
// taken from it by a wait that another outcome won.
struct WaitSources {
    explicit WaitSources(TrayActionChannel* channel);
    ~WaitSources();
    WaitSources(const WaitSources&) = delete;
    WaitSources& operator=(const WaitSources&) = delete;

    std::unique_ptr<InterruptListener> interrupts;
    TrayActionChannel* channel; // null once closed
    std::optional<TrayAction> held;
};

// Waits for the interrupt, the next tray action or the end of `delay`, whichever comes first;
// when several are ready, one chosen from a random start wins.
boost::asio::awaitable<WaitOutcome> wait_for_next_event(WaitSources& sources, std::chrono::seconds delay);

} // namespace korvex
