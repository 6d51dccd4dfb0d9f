#include "support/interrupt.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <csignal>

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
    std::raise(SIGINT); // handled now: the process goes on
    std::raise(SIGINT);
    interrupts.discard_pending();
    EXPECT_FALSE(interrupts.take_pending());

    bool woke = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        co_await interrupts.ready();
        woke = true;
    }, asio::detached);
    context.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke);
    std::raise(SIGINT);
    context.restart();
    context.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(woke);
    EXPECT_TRUE(interrupts.take_pending());
    EXPECT_FALSE(interrupts.take_pending());
}

} // namespace
} // namespace korvex
