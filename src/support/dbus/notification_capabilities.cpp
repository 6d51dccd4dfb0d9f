// The question to the desktop notification server, on a bus connection of its own.

#include "support/dbus/dbus_services.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <utility>

namespace korvex {

namespace {

const std::string SERVER_NAME = "org.freedesktop.Notifications";
const std::string SERVER_PATH = "/org/freedesktop/Notifications";

Error dbus_error(const sdbus::Error& error)
{
    return Error(error.getName() + ": " + error.getMessage());
}

} // namespace

std::shared_ptr<void> ask_notification_capabilities(std::chrono::milliseconds timeout, CapabilitiesAnswer answer)
{
    std::shared_ptr<sdbus::IProxy> proxy;
    // sdbus-c++ copies its callbacks; the answer is shared by the copies.
    auto shared = std::make_shared<CapabilitiesAnswer>(std::move(answer));
    try {
        // The proxy owns the connection and serves it on a thread of its own, which delivers the
        // answer.
        proxy = sdbus::createProxy(sdbus::createSessionBusConnection(), SERVER_NAME, SERVER_PATH);
        proxy->callMethodAsync("GetCapabilities")
            .onInterface(SERVER_NAME)
            .withTimeout(timeout)
            .uponReplyInvoke([shared](const sdbus::Error* error, NotificationCapabilities capabilities) {
                if (error != nullptr) {
                    (*shared)(std::unexpected(dbus_error(*error)));
                } else {
                    (*shared)(std::move(capabilities));
                }
            });
    } catch (const sdbus::Error& error) {
        (*shared)(std::unexpected(dbus_error(error)));
    }
    return proxy;
}

} // namespace korvex
