/*
 * Checks InterruptListener, installed on an io_context's executor, which records SIGINT as a
 * pending interrupt instead of ending the process. take_pending reports a pending interrupt and
 * clears it, discard_pending drops it, and ready() is an awaitable that completes once a signal
 * arrives. The second test cancels a suspended ready() wait and expects it to finish with a null
 * exception_ptr.
 */
#include "support/interrupt.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <optional>

namespace korvex {
namespace {

namespace asio = boost::asio;

TEST(InterruptListener, InterruptsAreTakenOnlyWhenPendingAndCanBeDiscarded)
{
    asio::io_context context;
    auto listener = InterruptListener::install(context.get_executor());
    ASSERT_TRUE(listener.has_value());
    auto& interrupts = **listener;

    EXPECT_FALSE(interrupts.take_pending());
    // Raising SIGINT twice before one discard_pending shows that a single discard clears every
    // earlier signal.
    std::raise(SIGINT); // handled now: the process goes on
    std::raise(SIGINT);
    interrupts.discard_pending();
    EXPECT_FALSE(interrupts.take_pending());

    bool woke = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await interrupts.ready();
            woke = true;
        },
        asio::detached);
    // The 20 ms run lets the coroutine reach its wait; woke staying false shows ready() does not
    // complete without a signal.
    context.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke);
    std::raise(SIGINT);
    context.restart();
    context.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(woke);
    // The signal that woke ready() stays pending, so take_pending answers true once and false the
    // second time.
    EXPECT_TRUE(interrupts.take_pending());
    EXPECT_FALSE(interrupts.take_pending());
}

// The wait loses to another event once a cycle: its cancellation must not cost an exception.
TEST(InterruptListener, ACancelledWaitEndsWithoutAnException)
{
    asio::io_context context;
    auto listener = InterruptListener::install(context.get_executor());
    ASSERT_TRUE(listener.has_value());
    auto& interrupts = **listener;
    // Dropping anything already pending means the wait below stays suspended until the
    // cancellation.
    interrupts.discard_pending();

    asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(context, interrupts.ready(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) { ended = error; }));
    context.poll(); // the wait is pending now
    ASSERT_FALSE(ended.has_value());
    cancel.emit(asio::cancellation_type::terminal);
    context.run();
    ASSERT_TRUE(ended.has_value());
    // A null exception_ptr is how co_spawn reports that the awaitable ended without throwing.
    EXPECT_EQ(*ended, nullptr);
    EXPECT_FALSE(interrupts.take_pending());
}

} // namespace
} // namespace korvex
