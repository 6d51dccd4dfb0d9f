#include "linux_desktop/companion.hpp"

#include "linux_desktop/options.hpp"

namespace korvex {

namespace {

boost::asio::awaitable<Result<void>> run_companion(std::vector<std::string> arguments,
                                                   boost::asio::any_io_executor /*workers*/)
{
    auto options = parse_args(arguments);
    if (!options) {
        co_return std::unexpected(std::move(options.error()));
    }
    co_return fail("the poll loop is not available in this build");
}

} // namespace

boost::asio::awaitable<Result<void>> run_desktop_companion(std::vector<std::string> arguments,
                                                           boost::asio::any_io_executor workers)
{
    co_return co_await run_companion(std::move(arguments), std::move(workers));
}

} // namespace korvex
