#pragma once
// One operation against a time limit, on the awaiting coroutine's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace korvex {

// Asio's reactor leaves its timer descriptor armed at the deadline of a wait that was cancelled, and
// its thread wakes then for nothing: an idle companion would wake once, seconds after a reply has
// ended. A wait that expired long ago is the earliest in any queue, so the reactor arms the
// descriptor to fire at once; its thread wakes now rather than later when idle, and sets the
// descriptor from the deadlines still pending, whatever they are. The wait is cancelled at once (the
// descriptor fires all the same), and its no-op handler runs on `timer`'s executor.
inline void forget_cancelled_deadline(boost::asio::steady_timer& timer)
{
    timer.expires_at(boost::asio::steady_timer::time_point::min());
    timer.async_wait([](const boost::system::error_code&) {});
    timer.cancel();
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
