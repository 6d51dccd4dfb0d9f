#pragma once
// The check a coroutine makes after a wait that its own cancellation may have ended.

#include <boost/asio/awaitable.hpp>

namespace korvex {

// Throws operation_aborted when the awaiting coroutine has been cancelled, so that it ends as
// every cancelled operation of the runtime ends (a task counted as cancelled, no fallback run on
// its behalf); returns otherwise.
boost::asio::awaitable<void> throw_if_cancelled();

} // namespace korvex
