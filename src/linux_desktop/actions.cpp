#include "linux_desktop/actions.hpp"

#include "support/cancellation.hpp"
#include "support/http_client.hpp"
#include "support/notification_server.hpp"
#include "support/time_limit.hpp"
#include "support/url.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>
#include <variant>

namespace korvex {
namespace {

namespace asio = boost::asio;

// The commands of the fixed menu entries, run in a terminal, and the restart.
// (Named rather than braced at the call: GCC 12 rejects initializer lists inside coroutines.)
const std::vector<std::string> OPEN_TUI_COMMAND = {"korvex"};
const std::vector<std::string> DIAGNOSTICS_COMMAND = {"korvex", "doctor"};
const std::vector<std::string> REPAIR_HOOKS_COMMAND = {"korvex", "hooks", "register"};
const std::vector<std::string> RESTART_ARGS = {"--user", "restart", "korvex.service"};

// Runs the program and waits for it, for at most `limit`; none when the limit passed first,
// in which case the child has been killed.
asio::awaitable<std::optional<Result<ProgramOutput>>> run_within(DesktopPlatform& platform, std::string program,
                                                                 std::vector<std::string> args, std::chrono::milliseconds limit)
{
    auto running = platform.run_program(std::move(program), std::move(args));
    std::optional<Result<ProgramOutput>> outcome = co_await within(limit, std::move(running));
    // An aborted task must end quietly, never as a failure of its own: whatever the interrupted
    // program returned, leave as a cancelled operation.
    co_await throw_if_cancelled();
    co_return outcome;
}

asio::awaitable<Result<void>> restart_server(DesktopPlatform& platform, const ToolProbe& tools)
{
    if (!tools.systemctl) {
        co_return fail("systemctl is unavailable; cannot restart korvex.service");
    }
    // No time-out: the run loop waits for the restart, however long it takes.
    auto output = co_await platform.run_program("systemctl", RESTART_ARGS);
    if (!output) {
        co_return std::unexpected(std::move(output.error()));
    }
    if (!output->success) {
        co_return fail("systemctl failed to restart korvex.service");
    }
    co_return Result<void>{};
}

// An action's operation as the menu sees it: done, the run going on, or its error.
asio::awaitable<Result<TrayActionOutcome>> carried_out(asio::awaitable<Result<void>> operation)
{
    const Result<void> done = co_await std::move(operation);
    if (!done) {
        co_return std::unexpected(done.error());
    }
    co_return TrayActionOutcome{.quit = false};
}

asio::awaitable<Result<TrayActionOutcome>> quit_companion()
{
    co_return TrayActionOutcome{.quit = true};
}

template <class... Branches> struct Overloaded : Branches... {
    using Branches::operator()...;
};

std::string shutdown_url(std::string_view server_url)
{
    return std::string(without_trailing_slashes(server_url)) + "/desktop/shutdown";
}

} // namespace

asio::awaitable<Result<void>> open_exact_session(DesktopPlatform& platform, const ToolProbe& tools,
                                                 const ExactSessionTarget& target)
{
    // The surface comes first: without one there is nothing to attach to, terminal or not.
    if (!target.open_surface) {
        co_return fail("exact open unavailable: unsupported assistant surface");
    }
    if (!tools.terminal) {
        co_return fail("no supported terminal is available for exact attach");
    }
    co_return platform.spawn_program(terminal_program(*tools.terminal),
                                     attach_args(*tools.terminal, *target.open_surface, target.thread_id));
}

asio::awaitable<Result<void>> open_cli_in_terminal(DesktopPlatform& platform, const ToolProbe& tools,
                                                   const std::vector<std::string>& command)
{
    if (!tools.terminal) {
        co_return fail("no supported terminal is available");
    }
    co_return platform.spawn_program(terminal_program(*tools.terminal), terminal_command_args(*tools.terminal, command));
}

asio::awaitable<Result<void>> stop_configured_server(const std::string& server_url)
{
    co_return co_await stop_configured_server_within(server_url, HTTP_TIMEOUT_SECS);
}

asio::awaitable<Result<void>> stop_configured_server_within(const std::string& server_url, std::chrono::milliseconds timeout)
{
    auto client = HttpClient::create(co_await asio::this_coro::executor, timeout);
    if (!client) {
        co_return std::unexpected(std::move(client.error()).context("build configured server shutdown client"));
    }
    HttpRequest request;
    request.method = "POST";
    request.url = shutdown_url(server_url);
    request.headers = {"Content-Type: application/json"};
    request.body = "null";
    auto response = co_await (*client)->send(std::move(request));
    if (!response) {
        co_return std::unexpected(std::move(response.error()).context("stop configured Korvex server"));
    }
    // The body is never read: the status says it all.
    co_return with_context((*response)->error_for_status(), "configured Korvex server rejected shutdown");
}

asio::awaitable<Result<TrayActionOutcome>> handle_tray_action(DesktopPlatform& platform, const ToolProbe& tools,
                                                              const std::string& server_url, TrayAction action,
                                                              StopServerOperation stop_server)
{
    using namespace tray_action;
    // One branch per action, checked by std::visit: a new action does not compile until handled.
    // Each branch starts the action's operation; it borrows from this frame while awaited below.
    const auto operation = Overloaded{
        [&](const OpenSession& open) { return carried_out(open_exact_session(platform, tools, open.target)); },
        [&](OpenTui) { return carried_out(open_cli_in_terminal(platform, tools, OPEN_TUI_COMMAND)); },
        [&](Diagnostics) { return carried_out(open_cli_in_terminal(platform, tools, DIAGNOSTICS_COMMAND)); },
        [&](RepairHooks) { return carried_out(open_cli_in_terminal(platform, tools, REPAIR_HOOKS_COMMAND)); },
        [&](RestartServer) { return carried_out(restart_server(platform, tools)); },
        [&](StopServer) { return carried_out(stop_server(server_url)); },
        [&](QuitCompanion) { return quit_companion(); },
    };
    co_return co_await std::visit(operation, action);
}

std::vector<std::string> notify_send_args(const SessionNotification& notification, bool body_markup)
{
    // "default" is what notify-send prints for a click on the notification itself, and only
    // when a default action was declared.
    return {
        "--app-name=Korvex",
        "--category=im.received",
        "--hint=string:x-canonical-private-synchronous:" + notification.notification_key,
        "--action=reply=Reply",
        "--action=open=Open",
        "--action=default=Open",
        "--wait",
        "--", // a title or body beginning with "-" stays text
        notification.title, // plain text by the notification standard, whatever the server
        body_markup ? escape_markup(notification.body) : notification.body,
    };
}

std::vector<std::string> reply_dialog_args(const std::string& dialog)
{
    if (dialog == "zenity") {
        return {"--entry", "--title=Reply to Korvex", "--text=Send a reply to this exact session:"};
    }
    return {"--title", "Reply to Korvex", "--inputbox", "Send a reply to this exact session:"};
}

asio::awaitable<Result<void>> run_notification_action(DesktopPlatform& platform, const ToolProbe& tools,
                                                      const SessionNotification& notification, const std::string& server_url,
                                                      ReplySubmitter submit_reply, NotificationTimeouts timeouts)
{
    // A server that reads bodies as markup would take a session's "<" and "&" as formatting.
    const bool body_markup = co_await notification_server_reads_body_markup();
    co_await throw_if_cancelled();
    auto output =
        co_await run_within(platform, "notify-send", notify_send_args(notification, body_markup), timeouts.notification);
    if (!output) {
        co_return fail("notify-send timed out");
    }
    if (!*output) {
        co_return std::unexpected(std::move(output->error()));
    }
    // The exit status decides before the output is looked at.
    if (!(*output)->success) {
        co_return fail("notify-send exited unsuccessfully");
    }
    const std::string_view choice = trim_white_space((*output)->stdout_text);
    if (choice == "open" || choice == "default") {
        co_return co_await open_exact_session(platform, tools, notification.target);
    }
    if (choice == "reply") {
        co_return co_await prompt_reply(platform, tools, notification, server_url, std::move(submit_reply), timeouts);
    }
    // Dismissed, expired, or an action we never offered.
    co_return Result<void>{};
}

asio::awaitable<Result<void>> prompt_reply(DesktopPlatform& platform, const ToolProbe& tools,
                                           const SessionNotification& notification, const std::string& server_url,
                                           ReplySubmitter submit_reply, NotificationTimeouts timeouts)
{
    if (!tools.dialog) {
        co_return co_await open_exact_session(platform, tools, notification.target);
    }
    auto output = co_await run_within(platform, *tools.dialog, reply_dialog_args(*tools.dialog), timeouts.reply_dialog);
    if (!output) {
        co_return fail("reply dialog timed out");
    }
    if (!*output) {
        co_return std::unexpected(std::move(output->error()));
    }
    // Cancel, Escape or a closed dialog: the user chose not to answer.
    if (!(*output)->success) {
        co_return Result<void>{};
    }
    std::string reply = std::move((*output)->stdout_text);
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) {
        reply.pop_back();
    }
    if (is_blank(reply)) {
        co_return Result<void>{};
    }
    const Result<void> delivered = co_await submit_reply(server_url, notification, reply);
    if (delivered) {
        co_return Result<void>{};
    }
    // Not delivered: the user still gets to the session, in a terminal.
    co_return co_await open_exact_session(platform, tools, notification.target);
}

} // namespace korvex
