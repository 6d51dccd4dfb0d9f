#include "support/notification_server.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>

namespace korvex {

Result<std::vector<std::string>> notification_server_capabilities(std::chrono::milliseconds timeout)
{
    try {
        // A connection of its own for this one question: nothing else is shared with it.
        const auto connection = sdbus::createSessionBusConnection();
        const auto proxy =
            sdbus::createProxy(*connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
        std::vector<std::string> capabilities;
        proxy->callMethod("GetCapabilities")
            .onInterface("org.freedesktop.Notifications")
            .withTimeout(timeout)
            .storeResultsTo(capabilities);
        return capabilities;
    } catch (const sdbus::Error& error) {
        return std::unexpected(Error(error.getName() + ": " + error.getMessage())
                                   .context("ask the notification server for its capabilities"));
    }
}

bool notification_server_reads_body_markup()
{
    const auto capabilities = notification_server_capabilities();
    return capabilities && std::ranges::find(*capabilities, "body-markup") != capabilities->end();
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
