#pragma once
// The companion's run: start-up, the one-shot open and the poll loop.

#include "support/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace korvex {

// Runs the whole companion on the calling executor (the run loop's own); everything it starts
// runs on `workers`. `arguments` are the process arguments after the program name.
boost::asio::awaitable<Result<void>> run_desktop_companion(std::vector<std::string> arguments,
                                                           boost::asio::any_io_executor workers);

} // namespace korvex
