#pragma once
// The body of one notification task: shows one planned notification and carries out the
// user's choice, reporting a failure with one status line. A typed reply goes to its session
// through submit_notification_reply; a failed delivery opens the session in a terminal instead.

#include "linux_desktop/actions.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace korvex {

// Never fails, and ends quietly when aborted: a failure becomes the line "notification action failed for session=<redacted>:
// {error}". The task owns everything it is given.
boost::asio::awaitable<void> notification_task(std::shared_ptr<DesktopPlatform> platform, ToolProbe tools, std::string server_url,
                                               SessionNotification notification, NotificationTimeouts timeouts = {});

} // namespace korvex
