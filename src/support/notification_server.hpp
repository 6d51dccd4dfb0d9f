#pragma once
// What the desktop notification server on the session bus says it can do, and the escaping that
// a server reading bodies as markup needs to show a text as it is.

#include "support/error.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// How long the question may take: a server that has not answered by then is taken as unknown.
inline constexpr std::chrono::milliseconds NOTIFICATION_CAPABILITIES_TIMEOUT{2000};

// Asks org.freedesktop.Notifications on the session bus for its capabilities (GetCapabilities).
// Blocks the calling thread for at most `timeout`; fails when there is no bus, no server, no
// answer in time or an answer of another shape.
Result<std::vector<std::string>> notification_server_capabilities(
    std::chrono::milliseconds timeout = NOTIFICATION_CAPABILITIES_TIMEOUT);

// Whether the server renders bodies as markup ("body-markup" advertised); false when the
// question fails, so the text then goes as it is.
bool notification_server_reads_body_markup();

// `text` with "&", "<" and ">" written as the entities "&amp;", "&lt;" and "&gt;".
std::string escape_markup(std::string_view text);

} // namespace korvex
