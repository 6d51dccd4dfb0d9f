#pragma once
// The body of one notification task: shows one planned notification and carries out the
// user's choice, reporting a failure with one status line.

#include "linux_desktop/actions.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace korvex {

// The reply submitter of this build. Realtime delivery is not wired in yet, so it always fails,
// and Reply opens the session in a terminal, as after any failed delivery.
boost::asio::awaitable<Result<void>> submit_reply_unavailable(const std::string& server_url,
                                                              const SessionNotification& notification,
                                                              const std::string& reply);

// Never fails, and ends quietly when aborted: a failure becomes the line "notification action failed for session=<redacted>: {error}".
// The task owns everything it is given.
boost::asio::awaitable<void> notification_task(std::shared_ptr<DesktopPlatform> platform, ToolProbe tools,
                                               std::string server_url, SessionNotification notification,
                                               NotificationTimeouts timeouts = {});

} // namespace korvex
