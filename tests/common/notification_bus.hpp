#pragma once
// A private D-Bus session bus with a scripted desktop notification server on it, so that the
// real notify-send can be driven by a test: the test chooses what the "user" does.

#include "common/private_bus.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace korvex::testing {

class NotificationBus {
public:
    // Starts a private bus (the session bus while this lives) and the notification server, which
    // keeps its files in `folder`; throws when either fails.
    explicit NotificationBus(const std::filesystem::path& folder);
    ~NotificationBus();
    NotificationBus(const NotificationBus&) = delete;
    NotificationBus& operator=(const NotificationBus&) = delete;

    // The value for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return bus_.address(); }

    // What the user does with every later notification: click an action of this key ("reply",
    // "open", "default"), dismiss it with a reason (1 expired, 2 dismissed, 3 closed), or nothing.
    void click(std::string_view key);
    void dismiss(int reason = 2);
    void ignore();
    // Notifications with this summary get no answer, whatever the answer for the others.
    void leave_on_screen(std::string_view summary);

    // What GetCapabilities answers from now on (at first "actions" and "body"); the next `calls`
    // GetCapabilities calls fail instead.
    void advertise(const std::vector<std::string>& capabilities);
    void refuse_capabilities(int calls);

    // The Notify calls received so far, in order.
    std::vector<nlohmann::json> notifications() const;
    // Waits until at least `count` Notify calls have arrived.
    bool wait_for_notifications(std::size_t count, std::chrono::milliseconds within) const;

private:
    std::filesystem::path folder_;
    PrivateBus bus_;
    std::unique_ptr<BackgroundProcess> server_;
};

} // namespace korvex::testing
