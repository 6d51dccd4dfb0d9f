#pragma once
// D-Bus fixtures: a private session bus per test, background helper programs, busctl calls.

#include "common/background_process.hpp"
#include "common/test_support.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvex::testing {

// A dbus-daemon of the test's own (no service activation), with DBUS_SESSION_BUS_ADDRESS pointing
// at it while the object lives.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();

    const std::string& address() const { return address_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    // Ends the daemon now: every connection to it is lost.
    void shut_down() { daemon_.reset(); }

private:
    TempDir dir_;
    std::string address_;
    std::optional<BackgroundProcess> daemon_;
    std::optional<ScopedEnv> env_;
};

// `busctl --user --json=short {args}` on the current session bus; nullopt when it fails.
std::optional<nlohmann::json> busctl_json(const std::vector<std::string>& args);
// The same, returning the error text busctl printed (empty on success).
std::string busctl_error(const std::vector<std::string>& args);

// Starts Debian's status-notifier-watcher on the current session bus and waits until it owns its name.
class StatusNotifierWatcher {
public:
    explicit StatusNotifierWatcher(const std::filesystem::path& log);
    void stop() { process_.stop(); }
    // The items the watcher lists now.
    std::vector<std::string> items() const;
    bool wait_for_item(const std::string& name) const;

private:
    BackgroundProcess process_;
};

// Whether a name has an owner on the current session bus.
bool bus_name_owned(const std::string& name);

} // namespace korvex::testing
