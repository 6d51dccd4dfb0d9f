#pragma once
// The code that speaks D-Bus (the tray's item server, the question to the notification server)
// lives in a module of its own, "korvex-desktop-dbus.so" beside the executable, loaded the first
// time it is needed. A companion that has not touched the bus yet has then not loaded sdbus-c++
// and libsystemd with their dependencies either: binding them at every start cost about a tenth
// of the time to the first request, and a companion run without the tray needs them only when a
// notification is raised.
//
// The module is built from this tree by the same compiler: it shares these declarations and the
// standard library with the executable, and the table below is all that passes between them. No
// exception crosses: every entry reports through its callback. The module stays loaded until exit.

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

struct DbusModule {
    // Serves the tray item on the calling thread until the service ends (see TrayService::start).
    void (*serve_tray)(TrayService::Shared& shared);
    // Asks org.freedesktop.Notifications on the session bus for its capabilities, on a connection
    // of its own. `answer` is called once, from that connection's thread, or at once when there is
    // no bus: with the D-Bus error ("{name}: {message}") when the question fails or has no answer
    // within `timeout`. Returns what must be kept until the answer came (the connection), and
    // released then, off that thread.
    std::shared_ptr<void> (*ask_notification_capabilities)(std::chrono::milliseconds timeout, CapabilitiesAnswer answer);
};

inline constexpr const char* DBUS_MODULE_FILE = "korvex-desktop-dbus.so";
// The module's one exported symbol: its `DbusModule`.
inline constexpr const char* DBUS_MODULE_SYMBOL = "korvex_dbus_module";

// The module's table, loaded from the running executable's folder on the first call; later calls
// answer the same. Fails with "cannot load the D-Bus module: {reason}" (the loader's, which names
// the file). A program that links the module's
// code into itself (the tests do) gets that code, and nothing is loaded.
Result<const DbusModule*> load_dbus_module();

} // namespace korvex
