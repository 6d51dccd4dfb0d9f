#pragma once
// An Asio runtime on a thread of its own for tests that wait on outside peers meanwhile: the test
// body stays synchronous and awaits one operation at a time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <utility>

namespace korvex::testing {

class BackgroundRuntime {
public:
    BackgroundRuntime() : thread_([this] { context_.run(); }) {}
    ~BackgroundRuntime()
    {
        work_.reset();
        thread_.join();
    }
    BackgroundRuntime(const BackgroundRuntime&) = delete;
    BackgroundRuntime& operator=(const BackgroundRuntime&) = delete;

    boost::asio::any_io_executor executor() { return context_.get_executor(); }

    // Runs the operation on the runtime and waits for its result.
    template <class T> T await(boost::asio::awaitable<T> operation)
    {
        return std::move(*boost::asio::co_spawn(context_, optional_of(std::move(operation)), boost::asio::use_future).get());
    }

private:
    // co_spawn asks for a default value, which some results (an open call) lack.
    template <class T> static boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> operation)
    {
        T result = co_await std::move(operation);
        co_return std::optional<T>(std::move(result));
    }

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(context_);
    std::thread thread_;
};

} // namespace korvex::testing
