#pragma once
// What the companion does for the user: open an exact session or a korvex command in a terminal,
// carry out the tray menu's actions, and the notification dialogue with Reply and Open.

#include "linux_desktop/planner.hpp"
#include "linux_desktop/platform.hpp"
#include "linux_desktop/session_rules.hpp"
#include "linux_desktop/tray_action.hpp"
#include "support/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace korvex {

// Total time-out of the Stop Server request.
inline constexpr std::chrono::seconds HTTP_TIMEOUT_SECS{10};
// How long a notification may wait for the user's choice, and the reply dialog for its text.
inline constexpr std::chrono::seconds NOTIFY_SEND_TIMEOUT_SECS{120};
inline constexpr std::chrono::seconds REPLY_DIALOG_TIMEOUT_SECS{300};

// Starts a terminal attached to the exact session and returns at once; the terminal lives on.
boost::asio::awaitable<Result<void>> open_exact_session(DesktopPlatform& platform, const ToolProbe& tools,
                                                        const ExactSessionTarget& target);

// Starts a terminal running `command` and returns at once.
boost::asio::awaitable<Result<void>> open_cli_in_terminal(DesktopPlatform& platform, const ToolProbe& tools,
                                                          const std::vector<std::string>& command);

// Asks the control plane at `server_url` to shut down. The second form takes the time-out.
boost::asio::awaitable<Result<void>> stop_configured_server(const std::string& server_url);
boost::asio::awaitable<Result<void>> stop_configured_server_within(const std::string& server_url,
                                                                   std::chrono::milliseconds timeout);

// The Stop Server operation that handle_tray_action awaits: stop_configured_server in the run.
using StopServerOperation = std::function<boost::asio::awaitable<Result<void>>(const std::string& server_url)>;

struct TrayActionOutcome {
    bool quit = false; // only Quit Companion ends the run
};

// Carries out one menu choice. Only Restart Server and Stop Server wait for anything.
boost::asio::awaitable<Result<TrayActionOutcome>> handle_tray_action(DesktopPlatform& platform, const ToolProbe& tools,
                                                                     const std::string& server_url, TrayAction action,
                                                                     StopServerOperation stop_server);

// Delivers a typed reply to the notification's session; awaited at once, so it may borrow.
using ReplySubmitter = std::function<boost::asio::awaitable<Result<void>>(
    const std::string& server_url, const SessionNotification& notification, const std::string& reply)>;

// The limits on waiting for the user; tests shorten them.
struct NotificationTimeouts {
    std::chrono::milliseconds notification = NOTIFY_SEND_TIMEOUT_SECS;
    std::chrono::milliseconds reply_dialog = REPLY_DIALOG_TIMEOUT_SECS;
};

// The notify-send arguments for one notification; the body escaped for a server that reads it as
// markup (`body_markup`).
std::vector<std::string> notify_send_args(const SessionNotification& notification, bool body_markup = false);
// The reply dialog's arguments: zenity's entry, or kdialog's input box for any other program.
std::vector<std::string> reply_dialog_args(const std::string& dialog);

// Shows the notification and carries out the user's choice: Open or a click opens the session,
// Reply asks for a text and submits it. Cancelling it kills a running notify-send or dialog.
// First asks the notification server whether it reads bodies as markup (for at most
// NOTIFICATION_CAPABILITIES_TIMEOUT).
boost::asio::awaitable<Result<void>> run_notification_action(DesktopPlatform& platform, const ToolProbe& tools,
                                                             const SessionNotification& notification,
                                                             const std::string& server_url, ReplySubmitter submit_reply,
                                                             NotificationTimeouts timeouts = {});

// The Reply branch: the dialog, then the submitter; the session opens when there is no dialog
// program or the delivery fails. A cancelled dialog or a blank reply sends nothing.
boost::asio::awaitable<Result<void>> prompt_reply(DesktopPlatform& platform, const ToolProbe& tools,
                                                  const SessionNotification& notification, const std::string& server_url,
                                                  ReplySubmitter submit_reply, NotificationTimeouts timeouts = {});

} // namespace korvex
