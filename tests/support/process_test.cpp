// What the child processes promise beyond the desktop platform's own tests (which run through
// this layer): detached children in a session of their own, awaited children that outlive the
// thread that asked for them, and arguments that would reach the child cut short.

#include "support/process.hpp"

#include "common/test_support.hpp"
#include "support/task_set.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace korvex {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(StartDetached, TheChildLeadsASessionOfItsOwn)
{
    TempDir dir;
    const auto stat = dir / "stat";
    // /proc/<pid>/stat: "pid (name) state ppid pgrp session ..."
    ASSERT_TRUE(start_detached("sh", {"-c", "cat /proc/$$/stat > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"", stat.string()}));
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(stat); }));
    const std::string text = testing::read_file(stat);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    fields >> state >> parent >> group >> session;
    const pid_t pid = std::stoi(text);
    EXPECT_EQ(session, pid);
    EXPECT_EQ(group, pid);
    EXPECT_NE(session, ::getsid(0));
}

// The parent-death signal fires when the thread that started the child ends: a child asked for by
// a worker thread that ends meanwhile must still run to its end.
TEST(RunChild, OutlivesTheThreadThatStartedIt)
{
    TempDir dir;
    const auto started = dir / "started";
    const auto release = dir / "release";
    asio::io_context io;
    auto run = asio::co_spawn(io,
                              run_child("sh", {"-c", "echo > \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.02; done; echo done",
                                               started.string(), release.string()}),
                              asio::use_future);
    std::thread([&] {
        while (!fs::exists(started)) {
            io.run_for(5ms);
        }
    }).join();
    testing::write_file(release, "");
    io.run();
    const auto output = run.get();
    ASSERT_TRUE(output.has_value()) << output.error().report();
    EXPECT_EQ(output->stdout_bytes, "done\n");
    EXPECT_TRUE(output->success);
}

TEST(Launch, AnArgumentHoldingANulByteStartsNothing)
{
    TempDir dir;
    const auto marker = dir / "ran";
    const std::vector<std::string> args = {"-c", "touch \"$0\"", marker.string(), std::string("abc\0evil", 8)};
    const std::vector<std::string> chain = {"launch sh", "argument 4 holds a NUL byte"};

    asio::io_context io;
    auto run = asio::co_spawn(io, run_child("sh", args), asio::use_future);
    io.run();
    const auto output = run.get();
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().chain(), chain);
    EXPECT_FALSE(fs::exists(marker));

    const auto started = start_detached("sh", args);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().chain(), chain);
}

// As Ctrl-C or Quit does it: the tasks awaiting their children are aborted just as the children
// end. Each task ends completed or cancelled; none outlives its run or touches its freed state.
// KORVEX_STRESS_ROUNDS=200 for a longer run by hand.
TEST(RunChild, AnAbortAsChildrenEndEndsEveryTaskCleanly)
{
    constexpr int CHILDREN = 32;
    const int rounds = testing::stress_rounds(10);
    asio::io_context workers;
    auto guard = asio::make_work_guard(workers);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&workers] { workers.run(); });
    }
    int cancelled = 0;
    for (int round = 0; round < rounds; ++round) {
        asio::io_context loop;
        std::vector<TaskEnd> ends;
        auto done = asio::co_spawn(
            loop,
            [](asio::any_io_executor executor, std::vector<TaskEnd>& ends) -> asio::awaitable<void> {
                TaskSet tasks(executor);
                for (int i = 0; i < CHILDREN; ++i) {
                    tasks.spawn([]() -> asio::awaitable<void> {
                        Result<ChildOutput> output = co_await run_child("true", {});
                        (void)output; // a cancelled run fails, or the task ends as cancelled
                    }());
                }
                // The first end means the others are ending too: abort them now.
                const std::optional<TaskEnd> first = co_await tasks.next_finished();
                if (first) {
                    ends.push_back(*first);
                }
                tasks.abort_all();
                while (true) {
                    const std::optional<TaskEnd> end = co_await tasks.next_finished();
                    if (!end) {
                        break;
                    }
                    ends.push_back(*end);
                }
            }(workers.get_executor(), ends),
            asio::use_future);
        loop.run();
        done.get();
        ASSERT_EQ(ends.size(), static_cast<std::size_t>(CHILDREN));
        for (const TaskEnd& end : ends) {
            EXPECT_NE(end.kind, TaskEnd::Kind::Panicked) << end.describe();
            cancelled += end.kind == TaskEnd::Kind::Cancelled ? 1 : 0;
        }
    }
    guard.reset();
    std::cout << "tasks ended as cancelled: " << cancelled << " of " << rounds * CHILDREN << "\n";
}

} // namespace
} // namespace korvex
