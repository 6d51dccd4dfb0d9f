#include "common/notification_bus.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvex::testing {
namespace {

using namespace std::chrono_literals;

template <class Ready>
bool poll_until(Ready ready, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

} // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     const std::filesystem::path& out, const std::filesystem::path& err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::to_string(rc));
    }
}

BackgroundProcess::~BackgroundProcess()
{
    if (reaped_) {
        return;
    }
    ::kill(pid_, SIGTERM);
    if (!poll_until([this] { return !running(); }, 3s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool BackgroundProcess::running()
{
    if (reaped_) {
        return false;
    }
    int status = 0;
    reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
    return !reaped_;
}

bool process_ends(pid_t pid, std::chrono::milliseconds within)
{
    return poll_until(
        [pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) {
                return true;
            }
            // "pid (name) S ...": the state follows the last ")".
            const auto close = line.rfind(')');
            return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
        },
        within);
}

NotificationBus::NotificationBus(const std::filesystem::path& folder) : folder_(folder)
{
    std::filesystem::create_directories(folder_);
    const auto socket = folder_ / "bus";
    const std::vector<std::string> env = environment_with({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    daemon_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + socket.string(), "--print-address=1"},
        env, folder_ / "dbus-daemon.out", folder_ / "dbus-daemon.err");
    const bool listening = poll_until(
        [&] {
            std::ifstream in(folder_ / "dbus-daemon.out");
            std::getline(in, address_);
            return !address_.empty();
        },
        10s);
    if (!listening) {
        throw std::runtime_error("dbus-daemon did not start: " + read_file(folder_ / "dbus-daemon.err"));
    }

    server_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", KORVEX_SOURCE_DIR "/tests/common/notification_server.py",
                                 folder_.string()},
        environment_with({{"DBUS_SESSION_BUS_ADDRESS", address_}}), folder_ / "server.out",
        folder_ / "server.err");
    const bool ready = poll_until(
        [&] { return std::filesystem::exists(folder_ / "ready") || !server_->running(); }, 20s);
    if (!ready || !std::filesystem::exists(folder_ / "ready")) {
        throw std::runtime_error("notification server did not start: " + read_file(folder_ / "server.err"));
    }
}

NotificationBus::~NotificationBus()
{
    server_.reset();
    daemon_.reset();
}

void NotificationBus::click(std::string_view key)
{
    write_file(folder_ / "answer", "action " + std::string(key) + "\n");
}

void NotificationBus::dismiss(int reason)
{
    write_file(folder_ / "answer", "close " + std::to_string(reason) + "\n");
}

void NotificationBus::ignore()
{
    write_file(folder_ / "answer", "silent\n");
}

std::vector<nlohmann::json> NotificationBus::notifications() const
{
    std::vector<nlohmann::json> calls;
    std::istringstream lines(read_file(folder_ / "notifications.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            calls.push_back(nlohmann::json::parse(line));
        }
    }
    return calls;
}

bool NotificationBus::wait_for_notifications(std::size_t count, std::chrono::milliseconds within) const
{
    return poll_until([&] { return notifications().size() >= count; }, within);
}

} // namespace korvex::testing
