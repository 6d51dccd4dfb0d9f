#pragma once
// Runs one coroutine on a fresh runtime on the test's own thread, until no work is left: the
// result comes back only once everything the operation started has ended too.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace korvex::testing {

template <class T> T run(boost::asio::awaitable<T> operation)
{
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
    io.run();
    return done.get();
}

} // namespace korvex::testing
