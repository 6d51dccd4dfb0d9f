#pragma once
// One operation against a time limit, on the awaiting coroutine's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace korvex {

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
        co_return std::optional<T>(std::move(std::get<0>(raced)));
    } catch (const boost::asio::multiple_exceptions& thrown) {
        std::rethrow_exception(thrown.first_exception());
    }
}

} // namespace korvex
