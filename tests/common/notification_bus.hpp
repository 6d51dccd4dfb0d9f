#pragma once
// A private D-Bus session bus with a scripted desktop notification server on it, so that the
// real notify-send can be driven by a test: the test chooses what the "user" does.

#include "common/test_support.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace korvex::testing {

// A child started in the background with its output going to files; stopped on destruction.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::filesystem::path& out, const std::filesystem::path& err);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// True once the process is gone (or left only as a zombie), waiting up to `within`.
bool process_ends(pid_t pid, std::chrono::milliseconds within);

class NotificationBus {
public:
    // Starts dbus-daemon and the notification server in `folder`; throws when either fails.
    explicit NotificationBus(const std::filesystem::path& folder);
    ~NotificationBus();
    NotificationBus(const NotificationBus&) = delete;
    NotificationBus& operator=(const NotificationBus&) = delete;

    // The value for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

    // What the user does with every later notification: click an action of this key ("reply",
    // "open", "default"), dismiss it with a reason (1 expired, 2 dismissed, 3 closed), or nothing.
    void click(std::string_view key);
    void dismiss(int reason = 2);
    void ignore();

    // The Notify calls received so far, in order.
    std::vector<nlohmann::json> notifications() const;
    // Waits until at least `count` Notify calls have arrived.
    bool wait_for_notifications(std::size_t count, std::chrono::milliseconds within) const;

private:
    std::filesystem::path folder_;
    std::string address_;
    std::unique_ptr<BackgroundProcess> daemon_;
    std::unique_ptr<BackgroundProcess> server_;
};

} // namespace korvex::testing
