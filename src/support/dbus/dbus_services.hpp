#pragma once
// The entries of the code that speaks D-Bus through sdbus-c++ (this folder), for the tray service
// and the question to the notification server. Both report through callbacks, never by throwing.

#include "support/error.hpp"
#include "support/tray_service.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvex {

using NotificationCapabilities = std::vector<std::string>;
using CapabilitiesAnswer = std::move_only_function<void(Result<NotificationCapabilities>)>;

// Serves the tray item on the calling thread until the service ends (see TrayService::start).
void serve_tray(TrayService::Shared& shared);

// Asks org.freedesktop.Notifications on the session bus for its capabilities, on a connection of
// its own. `answer` is called once, from that connection's thread, or at once when there is no
// bus: with the D-Bus error ("{name}: {message}") when the question fails or has no answer within
// `timeout`. Returns what must be kept until the answer came (the connection), and released then,
// off that thread.
std::shared_ptr<void> ask_notification_capabilities(std::chrono::milliseconds timeout, CapabilitiesAnswer answer);

} // namespace korvex
