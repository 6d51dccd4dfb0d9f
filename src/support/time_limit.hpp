#pragma once
// One operation against a time limit, on the awaiting coroutine's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace korvex {

// A clock of its own for the wait below: its timers get a queue of their own in Asio's reactor.
struct RearmClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<RearmClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return time_point(std::chrono::steady_clock::now().time_since_epoch()); }
};

// Asio's reactor leaves its timer descriptor armed at the deadline of a wait that was cancelled, and
// its thread wakes then for nothing: an idle companion would wake once, seconds after a reply has
// ended. The reactor sets the descriptor from all its timer queues whenever a wait becomes the
// earliest of its own queue: a wait in a queue of its own, far in the future, is that, so the
// descriptor is set from the deadlines still pending, whatever they are, without firing now. Each
// such wait is a little earlier than the one before, should two threads do this at once. It is
// cancelled at once, and its no-op handler runs on `timer`'s executor.
inline void forget_cancelled_deadline(boost::asio::steady_timer& timer)
{
    static std::atomic<RearmClock::rep> calls{0};
    boost::asio::basic_waitable_timer<RearmClock> rearm(timer.get_executor());
    rearm.expires_at(RearmClock::time_point::max() - RearmClock::duration(calls.fetch_add(1, std::memory_order_relaxed)));
    rearm.async_wait([](const boost::system::error_code&) {});
    rearm.cancel();
}

// The operation's result, or nothing when `limit` passed first (the operation is then cancelled
// and awaited). Cancelling the awaiting coroutine ends this as any cancelled operation ends (the
// operation's own exception, operation_aborted), never as Asio's combined "multiple exceptions"
// that both sides' aborts would otherwise make of it.
template <typename T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, boost::asio::awaitable<T> operation)
{
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    try {
        auto deadline = timer.async_wait(boost::asio::use_awaitable);
        std::variant<T, std::monostate> raced = co_await (std::move(operation) || std::move(deadline));
        if (raced.index() == 1) {
            co_return std::nullopt;
        }
        forget_cancelled_deadline(timer);
        co_return std::optional<T>(std::move(std::get<0>(raced)));
    } catch (const boost::asio::multiple_exceptions& thrown) {
        std::rethrow_exception(thrown.first_exception());
    }
}

} // namespace korvex
