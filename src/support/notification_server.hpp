#pragma once
// What the desktop notification server on the session bus says it can do, and the escaping that
// a server reading bodies as markup needs to show a text as it is.

#include "support/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// How long the question may take: a server that has not answered by then is taken as unknown.
inline constexpr std::chrono::milliseconds NOTIFICATION_CAPABILITIES_TIMEOUT{2000};

// Asks org.freedesktop.Notifications on the session bus for its capabilities (GetCapabilities),
// on a connection of its own. Fails when there is no bus, no server, no answer within `timeout` or
// an answer of another shape. Cancelling the awaiting operation does not cut the question short: it
// ends within `timeout` all the same.
boost::asio::awaitable<Result<std::vector<std::string>>>
notification_server_capabilities(std::chrono::milliseconds timeout = NOTIFICATION_CAPABILITIES_TIMEOUT);

// Whether the server renders bodies as markup ("body-markup" advertised); false when the
// question fails, so the text then goes as it is.
boost::asio::awaitable<bool> notification_server_reads_body_markup();

// `text` with "&", "<" and ">" written as the entities "&amp;", "&lt;" and "&gt;".
std::string escape_markup(std::string_view text);

} // namespace korvex
