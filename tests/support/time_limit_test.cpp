#include "support/time_limit.hpp"

#include "common/run_coroutine.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace korvex {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = asio::steady_timer::clock_type;

asio::awaitable<int> at_once()
{
    co_return 7;
}

asio::awaitable<int> never()
{
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
}

// When each timer descriptor of this process will next wake its thread, as /proc shows it: nothing
// for a disarmed one, now for one that has fired and not yet been noticed. The clock is read before
// the descriptor, so a wake-up is never placed later than it is.
std::vector<std::optional<Clock::time_point>> timer_descriptor_wake_ups()
{
    std::vector<std::optional<Clock::time_point>> wake_ups;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) != "anon_inode:[timerfd]" || error) {
            continue;
        }
        const Clock::time_point now = Clock::now();
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        long long ticks = 0;
        long long seconds = 0;
        long long nanoseconds = 0;
        for (std::string line; std::getline(info, line);) {
            std::sscanf(line.c_str(), "ticks: %lld", &ticks);
            std::sscanf(line.c_str(), "it_value: (%lld, %lld)", &seconds, &nanoseconds);
        }
        if (ticks > 0) {
            wake_ups.emplace_back(now);
        } else if (seconds == 0 && nanoseconds == 0) {
            wake_ups.emplace_back(std::nullopt);
        } else {
            wake_ups.emplace_back(now + std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
        }
    }
    return wake_ups;
}

TEST(Within, GivesTheResultOfAnOperationThatEndsFirst)
{
    auto operation = at_once();
    EXPECT_EQ(testing::run(within(30s, std::move(operation))), std::optional<int>(7));
}

TEST(Within, GivesNothingWhenTheLimitPassesFirst)
{
    auto operation = never();
    EXPECT_EQ(testing::run(within(1ms, std::move(operation))), std::nullopt);
}

// The runtime's thread must not wake before the earliest deadline still pending once a limit's
// operation has ended first, whatever else waits beside it: an idle companion would wake seconds
// after a reply while another notification is on screen.
TEST(Within, LeavesNoEarlierDeadlineArmedOnceTheOperationEndedFirst)
{
    // With nothing due, Asio's reactor still wakes every 5 minutes to notice a changed clock.
    constexpr auto clock_check = 5min;
    // For the time between reading the clock and reading a descriptor.
    constexpr auto grace = 1s;
    const Clock::time_point start = Clock::now();
    struct Row {
        const char* pending;
        std::optional<Clock::time_point> other; // another timer's wait on the same runtime
        std::chrono::milliseconds earliest_wake_up; // after the start
    };
    const std::vector<Row> rows = {
        {"no other timer", std::nullopt, clock_check},
        {"a later finite timer", start + 120s, 120s},
        {"a timer at the maximum", Clock::time_point::max(), clock_check},
    };
    for (const Row& row : rows) {
        auto check = [&row]() -> asio::awaitable<std::vector<std::optional<Clock::time_point>>> {
            const auto executor = co_await asio::this_coro::executor;
            asio::steady_timer other(executor);
            if (row.other) {
                other.expires_at(*row.other);
                other.async_wait([](const boost::system::error_code&) {});
            }
            auto operation = at_once();
            const std::optional<int> result = co_await within(30s, std::move(operation));
            EXPECT_EQ(result, std::optional<int>(7)) << row.pending;
            // The reactor takes its turn before this resumes, as it would on an idle thread.
            co_await asio::post(executor, asio::use_awaitable);
            co_return timer_descriptor_wake_ups();
        };
        const std::vector<std::optional<Clock::time_point>> wake_ups = testing::run(check());
        ASSERT_FALSE(wake_ups.empty()) << row.pending;
        for (const std::optional<Clock::time_point>& wake_up : wake_ups) {
            if (wake_up) {
                const auto fires_after = std::chrono::duration_cast<std::chrono::milliseconds>(*wake_up - start);
                EXPECT_GE(fires_after.count(), (row.earliest_wake_up - grace).count())
                    << row.pending << ": a timer descriptor fires this many ms after the start";
            }
        }
    }
}

} // namespace
} // namespace korvex
