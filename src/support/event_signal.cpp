/*
 * A one-shot wake-up for coroutines: notify cancels a timer that never expires, and wait reports
 * whether it woke because of that cancellation or because its own coroutine was cancelled.
 */
#include "support/event_signal.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvex {

namespace asio = boost::asio;

// Expiring at time_point::max, the timer ends a wait only when cancelled.
EventSignal::EventSignal(const asio::any_io_executor& executor) : timer_(executor, asio::steady_timer::time_point::max()) {}

void EventSignal::notify()
{
    timer_.cancel();
}

asio::awaitable<bool> EventSignal::wait()
{
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // redirect_error swallows the abort error, so the coroutine's own cancellation state is what
    // tells a notify from a cancelled waiter.
    co_return state.cancelled() == asio::cancellation_type::none;
}

} // namespace korvex
