#include "support/cross_executor.hpp"

#include "common/test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvex {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using Strand = asio::strand<asio::any_io_executor>;

// A value without a default, which co_spawn alone could not hand back.
struct Token {
    explicit Token(int v) : value(std::make_unique<int>(v)) {}
    std::unique_ptr<int> value;
};

class CrossExecutorTest : public ::testing::Test {
protected:
    asio::thread_pool pool{4};
    Strand caller_strand = asio::make_strand(pool.get_executor());
    Strand work_strand = asio::make_strand(pool.get_executor());

    // Runs `task` on the caller's strand and waits for its result.
    template <class T> T run(asio::awaitable<T> task)
    {
        return asio::co_spawn(caller_strand, std::move(task), asio::use_future).get();
    }
};

TEST_F(CrossExecutorTest, TheWorkRunsOnItsStrandAndTheCallerResumesOnItsOwn)
{
    const auto got = run([](Strand caller, Strand work) -> asio::awaitable<int> {
        const int value = co_await await_on(work, [](Strand work) -> asio::awaitable<int> {
            EXPECT_TRUE(work.running_in_this_thread());
            co_return 42;
        }(work));
        EXPECT_TRUE(caller.running_in_this_thread());
        co_return value;
    }(caller_strand, work_strand));
    EXPECT_EQ(got, 42);
}

TEST_F(CrossExecutorTest, AValueWithoutDefaultAnExceptionAndNothingPassThrough)
{
    const auto moved = run([](Strand work) -> asio::awaitable<int> {
        Token token = co_await await_on(work, []() -> asio::awaitable<Token> { co_return Token(7); }());
        co_return *token.value;
    }(work_strand));
    EXPECT_EQ(moved, 7);

    const auto thrown = run([](Strand work) -> asio::awaitable<std::string> {
        try {
            co_await await_on(work, []() -> asio::awaitable<int> {
                throw std::runtime_error("work failed");
                co_return 0;
            }());
        } catch (const std::runtime_error& error) {
            co_return error.what();
        }
        co_return "nothing thrown";
    }(work_strand));
    EXPECT_EQ(thrown, "work failed");

    const auto ran = run([](Strand work) -> asio::awaitable<bool> {
        bool done = false;
        co_await await_on(work, [](bool& flag) -> asio::awaitable<void> {
            flag = true;
            co_return;
        }(done));
        co_return done;
    }(work_strand));
    EXPECT_TRUE(ran);
}

TEST_F(CrossExecutorTest, AnExecutorThatIsNoStrandRunsTheWorkSerialized)
{
    const auto got = run([](asio::any_io_executor pool) -> asio::awaitable<int> {
        const int value = co_await await_on(pool, []() -> asio::awaitable<int> {
            const auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor, 1ms);
            co_await timer.async_wait(asio::use_awaitable);
            co_return 5;
        }());
        co_return value;
    }(pool.get_executor()));
    EXPECT_EQ(got, 5);
}

// The work waits for ever unless cancelled; it reports how it ended.
asio::awaitable<std::string> wait_until_cancelled()
{
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec == asio::error::operation_aborted ? "cancelled" : "expired";
}

TEST_F(CrossExecutorTest, CancellingTheCallerCancelsTheWorkWhichStillEndsItsOwnWay)
{
    const auto got = run([](Strand work) -> asio::awaitable<std::string> {
        // The timer wins the race and cancels the other side; the work's own answer is kept.
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        std::string ended = "not run";
        auto waited = co_await (
            await_on(work, [](std::string& out) -> asio::awaitable<void> { out = co_await wait_until_cancelled(); }(ended)) ||
            timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(waited.index(), 1U);
        co_return ended;
    }(work_strand));
    EXPECT_EQ(got, "cancelled");
}

// One caller of a round: a coroutine on a strand of its own, cancelled from that strand at a
// random moment around the time its work on the shared strand finishes.
struct Caller {
    explicit Caller(const asio::any_io_executor& pool) : strand(asio::make_strand(pool)), timer(strand) {}
    Strand strand;
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    bool done = false; // on `strand`
};

// True when nothing was thrown, or operation_aborted.
bool aborted(const std::exception_ptr& error)
{
    if (!error) {
        return true;
    }
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& failure) {
        return failure.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

asio::awaitable<int> finish_soon(std::chrono::microseconds delay, int value)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Some extra steps on the strand, so that the end lands at varied points of the cancellation.
    for (int step = value % 3; step > 0; --step) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return ec ? -1 : value;
}

TEST_F(CrossExecutorTest, ACancellationRacingTheEndOfTheWorkNeverOutlivesIt)
{
    constexpr int CALLERS = 32;
    // KORVEX_STRESS_ROUNDS=20000 for a longer run by hand.
    const int rounds = testing::stress_rounds(150);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> micros(0, 60);
    std::atomic<int> finished = 0;
    std::atomic<int> cancelled = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<Caller>> callers;
        // Each caller ends twice: its call and its cancelling timer.
        std::atomic<int> left = 2 * CALLERS;
        std::promise<void> all_done;
        const auto one_ended = [&] {
            if (--left == 0) {
                all_done.set_value();
            }
        };
        for (int i = 0; i < CALLERS; ++i) {
            auto& caller = *callers.emplace_back(std::make_unique<Caller>(pool.get_executor()));
            const auto work_delay = std::chrono::microseconds(micros(random));
            caller.timer.expires_after(std::chrono::microseconds(micros(random)));
            asio::co_spawn(
                caller.strand, await_on(work_strand, finish_soon(work_delay, i + 1)),
                asio::bind_cancellation_slot(caller.cancel.slot(), [&, c = &caller](std::exception_ptr error, int value) {
                    // A cancellation before the call began ends it as any awaited
                    // operation: with operation_aborted.
                    EXPECT_TRUE(aborted(error));
                    c->done = true;
                    ++(error || value < 0 ? cancelled : finished);
                    one_ended();
                }));
            caller.timer.async_wait([&, c = &caller](boost::system::error_code) {
                if (!c->done) {
                    c->cancel.emit(asio::cancellation_type::terminal);
                }
                one_ended();
            });
        }
        all_done.get_future().wait();
        // Whatever is still queued on a strand runs before the callers go.
        std::promise<void> drained;
        asio::post(work_strand, [&] { drained.set_value(); });
        drained.get_future().wait();
        for (auto& caller : callers) {
            std::promise<void> quiet;
            asio::post(caller->strand, [&] { quiet.set_value(); });
            quiet.get_future().wait();
        }
    }
    // Both ends of the race happened: some works were cancelled, some finished first.
    EXPECT_EQ(finished + cancelled, rounds * CALLERS);
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(finished, 0);
}

} // namespace
} // namespace korvex
