#include "support/notification_server.hpp"

#include "support/foreign_completion.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <memory>

namespace korvex {

namespace {

namespace asio = boost::asio;
using Capabilities = std::vector<std::string>;

const std::string SERVER_NAME = "org.freedesktop.Notifications";
const std::string SERVER_PATH = "/org/freedesktop/Notifications";

Error dbus_error(const sdbus::Error& error)
{
    return Error(error.getName() + ": " + error.getMessage());
}

} // namespace

asio::awaitable<Result<Capabilities>> notification_server_capabilities(std::chrono::milliseconds timeout)
{
    const std::string step = "ask the notification server for its capabilities";
    std::unique_ptr<sdbus::IProxy> proxy;
    try {
        // The proxy owns the connection and serves it on a thread of its own, which delivers the
        // answer; it goes with the proxy at the end of this function, after the answer.
        proxy = sdbus::createProxy(sdbus::createSessionBusConnection(), SERVER_NAME, SERVER_PATH);
    } catch (const sdbus::Error& error) {
        co_return std::unexpected(dbus_error(error).context(step));
    }
    auto start = [&proxy, timeout](ForeignCompletion<Capabilities> completion) {
        // sdbus-c++ copies its callbacks; the completion is shared by the copies.
        auto shared = std::make_shared<ForeignCompletion<Capabilities>>(std::move(completion));
        try {
            proxy->callMethodAsync("GetCapabilities")
                .onInterface(SERVER_NAME)
                .withTimeout(timeout)
                .uponReplyInvoke([shared](const sdbus::Error* error, Capabilities capabilities) {
                    if (error != nullptr) {
                        shared->complete(std::unexpected(dbus_error(*error)));
                    } else {
                        shared->complete(std::move(capabilities));
                    }
                });
        } catch (const sdbus::Error& error) {
            shared->complete(std::unexpected(dbus_error(error)));
        }
    };
    Result<Capabilities> answer = co_await async_foreign<Capabilities>(start, asio::use_awaitable);
    co_return with_context(std::move(answer), step);
}

asio::awaitable<bool> notification_server_reads_body_markup()
{
    const Result<Capabilities> capabilities = co_await notification_server_capabilities();
    co_return capabilities&& std::ranges::find(*capabilities, "body-markup") != capabilities->end();
}

std::string escape_markup(std::string_view text)
{
    std::string escaped;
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
