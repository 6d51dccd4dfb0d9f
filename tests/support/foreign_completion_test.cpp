#include "support/foreign_completion.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace korvex {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The awaiting side: one coroutine on a context run by the test's thread.
class ForeignCompletionTest : public ::testing::Test {
protected:
    asio::io_context context;
    std::thread::id awaiting_thread = std::this_thread::get_id();

    // Runs `task` to its end; the context's run() returns only once nothing is outstanding.
    template <class T> std::optional<T> run(asio::awaitable<T> task)
    {
        std::optional<T> result;
        asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T value) {
            EXPECT_FALSE(error);
            result = std::move(value);
        });
        context.run();
        return result;
    }

    // Awaits one foreign operation whose completion `library` receives, and notes where it resumed.
    template <class T, class Library> asio::awaitable<Result<T>> await_foreign(Library library)
    {
        Result<T> outcome = co_await async_foreign<T>(std::move(library), asio::use_awaitable);
        EXPECT_EQ(std::this_thread::get_id(), awaiting_thread);
        co_return outcome;
    }
};

TEST_F(ForeignCompletionTest, AValueOrAnErrorFromAnotherThreadResumesTheAwaitingSide)
{
    struct Case {
        const char* name;
        Result<int> sent;
    };
    const Case cases[] = {{"value", 42}, {"error", fail("no answer")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context.restart();
        std::jthread library;
        std::promise<bool> completed_inside;
        const auto got = run(await_foreign<int>([&](ForeignCompletion<int> completion) {
            library = std::jthread([&, completion = std::move(completion)]() mutable {
                completion.complete(c.sent);
                // The handler runs on its own executor, never inside complete().
                completed_inside.set_value(true);
            });
        }));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.sent);
        EXPECT_TRUE(completed_inside.get_future().get());
    }
}

TEST_F(ForeignCompletionTest, AMoveOnlyValuePassesThrough)
{
    std::jthread library;
    auto got = run(await_foreign<std::unique_ptr<int>>([&](ForeignCompletion<std::unique_ptr<int>> completion) {
        library = std::jthread([completion = std::move(completion)]() mutable { completion.complete(std::make_unique<int>(5)); });
    }));
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(*got->value(), 5);
}

TEST_F(ForeignCompletionTest, OnlyTheFirstCompletionCounts)
{
    std::jthread library;
    std::atomic<int> accepted = 0;
    const auto got = run(await_foreign<int>([&](ForeignCompletion<int> completion) {
        library = std::jthread([&, completion = std::move(completion)]() mutable {
            accepted += completion.complete(1) ? 1 : 0;
            accepted += completion.complete(2) ? 1 : 0;
            completion(3); // as a callback
        });
    }));
    library.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 1);
    EXPECT_EQ(accepted, 1);
}

TEST_F(ForeignCompletionTest, ADroppedCompletionCompletesWithAnError)
{
    const Result<void> dropped = fail(std::string(FOREIGN_COMPLETION_DROPPED));
    // Dropped by the library's thread, after a while.
    std::jthread library;
    auto got = run(await_foreign<void>([&](ForeignCompletion<void> completion) {
        library = std::jthread([completion = std::move(completion)]() mutable {
            std::this_thread::sleep_for(20ms);
            const auto gone = std::move(completion);
        });
    }));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, dropped);

    // Turned down at once, inside the start function.
    context.restart();
    got = run(await_foreign<void>([](ForeignCompletion<void>) {}));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, dropped);

    // Replaced by another completion while pending.
    context.restart();
    std::optional<ForeignCompletion<void>> first;
    auto keep = [&](ForeignCompletion<void> c) { first.emplace(std::move(c)); };
    auto replace = [&](ForeignCompletion<void> c) {
        *first = std::move(c); // drops the first
        first->complete(Result<void>());
    };
    const auto both = run([&]() -> asio::awaitable<std::pair<Result<void>, Result<void>>> {
        auto kept = async_foreign<void>(keep, asio::use_awaitable);
        auto replacing = async_foreign<void>(replace, asio::use_awaitable);
        auto [a, b] = co_await (std::move(kept) && std::move(replacing));
        co_return std::pair(std::move(a), std::move(b));
    }());
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->first, dropped);
    EXPECT_TRUE(both->second.has_value());
}

TEST_F(ForeignCompletionTest, CancellationAsksTheLibraryToFinishAndWaitsForIt)
{
    // The awaiting side gives up after a moment; the library learns it through the hook, on the
    // awaiting thread, and finishes with an error of its own.
    std::jthread library;
    std::promise<void> cancelled;
    std::atomic<int> hook_runs = 0;
    auto stoppable = [&](ForeignCompletion<int> completion) {
        completion.on_cancel([&] {
            EXPECT_EQ(std::this_thread::get_id(), awaiting_thread);
            ++hook_runs;
            cancelled.set_value();
        });
        library = std::jthread([&, completion = std::move(completion)]() mutable {
            cancelled.get_future().wait();
            completion.complete(fail("stopped by the library"));
        });
    };
    auto outcome = run([&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer soon(context, 10ms);
        auto foreign = async_foreign<int>(stoppable, asio::use_awaitable);
        auto timer = soon.async_wait(asio::use_awaitable);
        auto first = co_await (std::move(foreign) || std::move(timer));
        co_return first.index();
    }());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, 1u); // the timer won
    EXPECT_EQ(hook_runs, 1);

    // Without a hook the cancellation changes nothing: the value still arrives, and is awaited.
    context.restart();
    std::promise<void> timer_done;
    std::atomic<bool> completed = false;
    auto start_library = [&](ForeignCompletion<int> completion) {
        library = std::jthread([&, completion = std::move(completion)]() mutable {
            timer_done.get_future().wait();
            completed = true;
            completion.complete(7);
        });
    };
    auto late = run([&]() -> asio::awaitable<int> {
        asio::steady_timer soon(context, 0ms);
        auto timer_then_tell = [&]() -> asio::awaitable<void> {
            co_await soon.async_wait(asio::use_awaitable);
            timer_done.set_value();
        };
        auto foreign = async_foreign<int>(start_library, asio::use_awaitable);
        auto timer = timer_then_tell();
        auto first = co_await (std::move(foreign) || std::move(timer));
        EXPECT_TRUE(completed); // the group ended only after the library had completed
        co_return static_cast<int>(first.index());
    }());
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, 1);

    // A cancellation that comes before the hook is given runs the hook when it is given.
    context.restart();
    std::optional<ForeignCompletion<int>> held;
    asio::cancellation_signal signal;
    std::optional<Result<int>> result;
    asio::co_spawn(
        context, await_foreign<int>([&](ForeignCompletion<int> c) { held.emplace(std::move(c)); }),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result<int> value) { result = std::move(value); }));
    context.poll();
    ASSERT_TRUE(held.has_value());
    signal.emit(asio::cancellation_type::terminal);
    int late_hook_runs = 0;
    held->on_cancel([&] {
        ++late_hook_runs;
        held->complete(fail("cancelled"));
    });
    context.run();
    EXPECT_EQ(late_hook_runs, 1);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error().message(), "cancelled");
}

} // namespace
} // namespace korvex
