/*
 * Runs a private dbus-daemon from a config generated in a temporary folder, points
 * DBUS_SESSION_BUS_ADDRESS at it, and wraps busctl in calls that return its JSON or its error
 * text. The constructor must spawn the daemon and set the variable before it polls, because busctl
 * --user reaches the session bus through that variable. Readiness is judged by `busctl list`
 * succeeding. The watcher and bus_name_owned use busctl_json in the same way.
 */
#include "common/private_bus.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvex::testing {

PrivateBus::PrivateBus()
{
    const auto socket = dir_ / "bus";
    const auto config = dir_ / "bus.conf";
    // The config listens only on a socket file in the test's folder and uses EXTERNAL
    // authentication. Its default policy allows any destination, eavesdropping and owning any
    // name, so test services can claim whatever names they need.
    write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig>\n"
                       "  <type>session</type>\n"
                       "  <listen>unix:path=" +
                           socket.string() +
                           "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n");
    address_ = "unix:path=" + socket.string();
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()},
                    dir_ / "dbus-daemon.log");
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
    if (!eventually([] { return busctl_json({"list"}).has_value(); })) {
        throw std::runtime_error("the private dbus-daemon did not come up");
    }
}

PrivateBus::~PrivateBus()
{
    // Ends the daemon first, then restores the earlier DBUS_SESSION_BUS_ADDRESS or unsets it if
    // there was none.
    daemon_.reset();
    env_.reset();
}

namespace {

std::vector<std::string> busctl_argv(const std::vector<std::string>& args)
{
    // --json=short makes busctl print one-line JSON for busctl_json to parse; --no-pager keeps it
    // from starting a pager.
    std::vector<std::string> argv{"busctl", "--user", "--json=short", "--no-pager"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace

std::optional<nlohmann::json> busctl_json(const std::vector<std::string>& args)
{
    // With no environment given, busctl inherits this process's environment and so reaches the
    // current session bus; it is killed after 30 s.
    const auto result = run_process(busctl_argv(args), std::nullopt, std::chrono::seconds(30));
    if (result.exit_code != 0) {
        return std::nullopt;
    }
    // Parses without throwing, so empty or non-JSON output becomes nullopt like a failed exit.
    auto parsed = nlohmann::json::parse(result.out, nullptr, false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

std::string busctl_error(const std::vector<std::string>& args)
{
    const auto result = run_process(busctl_argv(args), std::nullopt, std::chrono::seconds(30));
    return result.exit_code == 0 ? std::string() : result.err;
}

StatusNotifierWatcher::StatusNotifierWatcher(const std::filesystem::path& log) : process_({"status-notifier-watcher"}, log)
{
    if (!eventually([] { return bus_name_owned("org.kde.StatusNotifierWatcher"); })) {
        throw std::runtime_error("status-notifier-watcher did not take its name");
    }
}

std::vector<std::string> StatusNotifierWatcher::items() const
{
    const auto reply = busctl_json({"get-property", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
    if (!reply) {
        return {};
    }
    // busctl's JSON holds the property value under "data", here an array of object paths or names;
    // at() throws if that field is missing.
    return reply->at("data").get<std::vector<std::string>>();
}

bool StatusNotifierWatcher::wait_for_item(const std::string& name) const
{
    return eventually([&] {
        const auto listed = items();
        return std::find(listed.begin(), listed.end(), name) != listed.end();
    });
}

bool bus_name_owned(const std::string& name)
{
    const auto reply =
        busctl_json({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s", name});
    // NameHasOwner's reply holds its single boolean as the first element of "data"; a failed call
    // counts as not owned.
    return reply && reply->at("data").at(0).get<bool>();
}

} // namespace korvex::testing
