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

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::to_string(rc));
    }
}

BackgroundProcess::~BackgroundProcess() { stop(); }

void BackgroundProcess::stop()
{
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

PrivateBus::PrivateBus()
{
    const auto socket = dir_ / "bus";
    const auto config = dir_ / "bus.conf";
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path=" + socket.string() + "</listen>\n"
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
    if (!wait_until([] { return busctl_json({"list"}).has_value(); })) {
        throw std::runtime_error("the private dbus-daemon did not come up");
    }
}

PrivateBus::~PrivateBus()
{
    daemon_.reset();
    env_.reset();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {

std::vector<std::string> busctl_argv(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"busctl", "--user", "--json=short", "--no-pager"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace

std::optional<nlohmann::json> busctl_json(const std::vector<std::string>& args)
{
    const auto result = run_process(busctl_argv(args), std::nullopt, std::chrono::seconds(30));
    if (result.exit_code != 0) {
        return std::nullopt;
    }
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

StatusNotifierWatcher::StatusNotifierWatcher(const std::filesystem::path& log)
    : process_({"status-notifier-watcher"}, log)
{
    if (!wait_until([] { return bus_name_owned("org.kde.StatusNotifierWatcher"); })) {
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
    return reply->at("data").get<std::vector<std::string>>();
}

bool StatusNotifierWatcher::wait_for_item(const std::string& name) const
{
    return wait_until([&] {
        const auto listed = items();
        return std::find(listed.begin(), listed.end(), name) != listed.end();
    });
}

bool bus_name_owned(const std::string& name)
{
    const auto reply = busctl_json({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", "s", name});
    return reply && reply->at("data").at(0).get<bool>();
}

} // namespace korvex::testing
