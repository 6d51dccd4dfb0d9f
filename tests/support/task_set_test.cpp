#include "support/task_set.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace korvex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` as the loop's coroutine on its own context, with two worker threads beside it.
template <class Body> void run_loop(Body body)
{
    asio::io_context workers;
    auto guard = asio::make_work_guard(workers);
    std::jthread a([&] { workers.run(); });
    std::jthread b([&] { workers.run(); });
    asio::io_context loop;
    std::exception_ptr failure;
    asio::co_spawn(loop, body(workers.get_executor()), [&](std::exception_ptr e) { failure = e; });
    loop.run();
    guard.reset();
    workers.stop();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(TaskSet, EndsAreCollectedWithTheirKind)
{
    run_loop([](asio::any_io_executor workers) -> asio::awaitable<void> {
        TaskSet tasks(workers);
        tasks.spawn([]() -> asio::awaitable<void> { co_return; }());
        tasks.spawn([]() -> asio::awaitable<void> {
            co_await sleep_for(1ms);
            throw std::runtime_error("boom \"quoted\"\n");
        }());
        tasks.spawn(sleep_for(1h));
        EXPECT_EQ(tasks.size(), 3U);

        std::vector<TaskEnd> ended;
        while (ended.size() < 2) {
            co_await sleep_for(5ms);
            for (auto& end : tasks.collect_finished()) {
                ended.push_back(end);
            }
        }
        EXPECT_EQ(tasks.size(), 1U);
        std::sort(ended.begin(), ended.end(), [](auto& x, auto& y) { return x.id < y.id; });
        EXPECT_EQ(ended[0].kind, TaskEnd::Kind::Completed);
        EXPECT_EQ(ended[1].describe(), "task 2 panicked with message \"boom \\\"quoted\\\"\\n\"");

        tasks.abort_all();
        auto last = co_await tasks.next_finished();
        EXPECT_TRUE(last.has_value());
        EXPECT_EQ(last->describe(), "task 3 was cancelled");
        EXPECT_EQ(tasks.size(), 0U);
        auto none = co_await tasks.next_finished();
        EXPECT_FALSE(none.has_value());
    });
}

TEST(TaskSet, NextFinishedWaitsForTasksInTheOrderTheyEnd)
{
    run_loop([](asio::any_io_executor workers) -> asio::awaitable<void> {
        TaskSet tasks(workers);
        tasks.spawn(sleep_for(60ms));
        tasks.spawn(sleep_for(10ms));
        auto first = co_await tasks.next_finished();
        auto second = co_await tasks.next_finished();
        EXPECT_EQ(first->id, 2U);
        EXPECT_EQ(second->id, 1U);
        EXPECT_FALSE(first->abnormal() || second->abnormal());
    });
}

TEST(TaskEnd, PanicWithoutMessage)
{
    EXPECT_EQ((TaskEnd{.id = 7, .kind = TaskEnd::Kind::Panicked, .panic_message = std::nullopt}).describe(), "task 7 panicked");
}

} // namespace
} // namespace korvex
