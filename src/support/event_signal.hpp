#pragma once
// An event for coroutines on one executor: a timer that never expires by itself, whose
// cancellation wakes every coroutine waiting on it. A waiter looks again at what it waits for
// once woken; a notify while nobody waits is not kept, so look before waiting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korvex {

class EventSignal {
public:
    explicit EventSignal(const boost::asio::any_io_executor& executor);

    // Wakes every coroutine waiting now. Call it on the signal's executor.
    void notify();

    // Completes at the next notify: true, or false when the awaiting coroutine was cancelled
    // instead.
    boost::asio::awaitable<bool> wait();

private:
    boost::asio::steady_timer timer_;
};

} // namespace korvex
