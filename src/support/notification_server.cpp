/*
 * Asks the session-bus notification server for its capabilities through a foreign completion,
 * turns that list into a yes or no for body markup, and escapes the three characters such a server
 * would read as markup.
 */
#include "support/notification_server.hpp"

#include "support/dbus/dbus_services.hpp"
#include "support/foreign_completion.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

namespace korvex {

namespace {

namespace asio = boost::asio;

} // namespace

asio::awaitable<Result<NotificationCapabilities>> notification_server_capabilities(std::chrono::milliseconds timeout)
{
    const std::string step = "ask the notification server for its capabilities";
    std::shared_ptr<void> connection;
    // Captures `connection` by reference so that the handle returned by the request stays alive
    // here until the answer has arrived.
    auto start = [&](ForeignCompletion<NotificationCapabilities> completion) {
        connection = ask_notification_capabilities(timeout, std::move(completion));
    };
    Result<NotificationCapabilities> answer = co_await async_foreign<NotificationCapabilities>(start, asio::use_awaitable);
    // The connection goes here, after the answer, off its own thread.
    connection.reset();
    co_return with_context(std::move(answer), step);
}

asio::awaitable<bool> notification_server_reads_body_markup()
{
    const Result<NotificationCapabilities> capabilities = co_await notification_server_capabilities();
    // A failed question short-circuits to false; otherwise only an exact "body-markup" entry
    // counts.
    co_return capabilities&& std::ranges::find(*capabilities, "body-markup") != capabilities->end();
}

std::string escape_markup(std::string_view text)
{
    std::string escaped;
    // The input length is only a lower bound: "a<b" grows from 3 to 6 characters.
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

} // namespace korvex
