#include "linux_desktop/companion.hpp"

#include "linux_desktop/options.hpp"
#include "linux_desktop/platform.hpp"

#include <memory>

namespace korvex {

namespace {

boost::asio::awaitable<Result<void>> run_companion(std::vector<std::string> arguments,
                                                   boost::asio::any_io_executor /*workers*/)
{
    auto options = parse_args(arguments);
    if (!options) {
        co_return std::unexpected(std::move(options.error()));
    }

    const std::shared_ptr<DesktopPlatform> platform = std::make_shared<LinuxPlatform>();
    const ToolProbe tools = probe_tools(*platform);
    report_tools(tools);
    print_platform_hints();
    if (auto ready = options->open_active ? check_open_requirements(tools) : check_notify_requirements(tools);
        !ready) {
        co_return std::unexpected(std::move(ready.error()));
    }
    if (options->diagnose) {
        co_return Result<void>{};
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
