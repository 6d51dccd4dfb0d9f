#pragma once
// A wake-up for coroutines on one strand: waiters sleep until someone notifies, then look again
// at what they wait for. For the connections' own .cpp files; it carries no value of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvex {

// A timer that never expires by itself: cancelling it wakes every waiter, which then looks again.
class StrandSignal {
public:
    explicit StrandSignal(const boost::asio::strand<boost::asio::any_io_executor>& strand)
        : timer_(strand, boost::asio::steady_timer::time_point::max())
    {
    }
    void notify() { timer_.cancel(); }
    // Returns false when the awaiting operation itself was cancelled.
    boost::asio::awaitable<bool> wait()
    {
        boost::system::error_code ec;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        co_return state.cancelled() == boost::asio::cancellation_type::none;
    }

private:
    boost::asio::steady_timer timer_;
};

} // namespace korvex
