#include "support/time_limit.hpp"

#include "common/run_coroutine.hpp"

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

// How long until each timer descriptor of this process fires, as /proc shows it.
std::vector<std::chrono::nanoseconds> timer_descriptor_deadlines()
{
    std::vector<std::chrono::nanoseconds> deadlines;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) != "anon_inode:[timerfd]" || error) {
            continue;
        }
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            long long seconds = 0;
            long long nanoseconds = 0;
            if (std::sscanf(line.c_str(), "it_value: (%lld, %lld)", &seconds, &nanoseconds) == 2) {
                deadlines.push_back(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
            }
        }
    }
    return deadlines;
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

// The runtime's thread must not wake at the deadline of a limit whose operation has long ended:
// an idle companion would wake seconds after every reply.
TEST(Within, LeavesNoDeadlineArmedOnceTheOperationEndedFirst)
{
    auto check = []() -> asio::awaitable<std::vector<std::chrono::nanoseconds>> {
        auto operation = at_once();
        const std::optional<int> result = co_await within(30s, std::move(operation));
        EXPECT_EQ(result, std::optional<int>(7));
        co_return timer_descriptor_deadlines();
    };
    const std::vector<std::chrono::nanoseconds> deadlines = testing::run(check());
    ASSERT_FALSE(deadlines.empty());
    for (const std::chrono::nanoseconds deadline : deadlines) {
        // Zero is a disarmed descriptor.
        EXPECT_TRUE(deadline == 0ns || deadline > 60s) << "a timer descriptor fires in " << deadline.count() << " ns";
    }
}

} // namespace
} // namespace korvex
