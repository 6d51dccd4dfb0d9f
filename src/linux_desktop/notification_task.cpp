#include "linux_desktop/notification_task.hpp"

#include "realtime/reply_submission.hpp"
#include "support/status.hpp"

namespace korvex {

boost::asio::awaitable<void> notification_task(std::shared_ptr<DesktopPlatform> platform, ToolProbe tools, std::string server_url,
                                               SessionNotification notification, NotificationTimeouts timeouts)
{
    Result<void> done;
    try {
        done = co_await run_notification_action(*platform, tools, notification, server_url, submit_notification_reply, timeouts);
    } catch (const boost::system::system_error& error) {
        // Aborted by the run loop: the child is gone, and that is no failure to report.
        if (error.code() == boost::asio::error::operation_aborted) {
            co_return;
        }
        throw;
    }
    if (!done) {
        // Only the outermost phrase, and never which session: titles and ids stay off the terminal.
        status_line("notification action failed for session=<redacted>: " + done.error().message());
    }
}

} // namespace korvex
