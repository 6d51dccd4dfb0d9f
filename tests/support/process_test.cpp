// What the child processes promise beyond the desktop platform's own tests (which run through
// this layer): detached children in a session of their own, awaited children that outlive the
// thread that asked for them, and arguments that would reach the child cut short.

#include "support/process.hpp"

#include "common/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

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

} // namespace
} // namespace korvex
