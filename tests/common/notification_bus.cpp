/*
 * Drives a scripted desktop notification server through files in its folder. The private bus is a
 * member built before the constructor body runs, so the Python server is started with
 * DBUS_SESSION_BUS_ADDRESS already pointing at it. The constructor waits for the server to create
 * "ready". Each scripting call then overwrites or extends one control file for the server to pick
 * up, and notifications() parses the JSON lines kept in notifications.jsonl.
 */
#include "common/notification_bus.hpp"

#include <sstream>
#include <stdexcept>

namespace korvex::testing {
using namespace std::chrono_literals;

NotificationBus::NotificationBus(const std::filesystem::path& folder) : folder_(folder)
{
    std::filesystem::create_directories(folder_);
    server_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", KORVEX_SOURCE_DIR "/tests/common/notification_server.py", folder_.string()},
        folder_ / "server.log");
    // The wait also ends when the server exits, so a crash is reported at once instead of after 20
    // s; the check that follows tells a real start from an early exit.
    const bool ready = eventually([&] { return std::filesystem::exists(folder_ / "ready") || !server_->running(); }, 20s);
    if (!ready || !std::filesystem::exists(folder_ / "ready")) {
        // The server's log goes into the message, which is the only hint of why it failed.
        throw std::runtime_error("notification server did not start: " + read_file(folder_ / "server.log"));
    }
}

NotificationBus::~NotificationBus()
{
    // Ends the server before the bus it is connected to; bus_ is destroyed only after this body.
    server_.reset();
}

void NotificationBus::click(std::string_view key)
{
    // Overwrites the answer file, so only the latest choice among click, dismiss and ignore holds.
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

void NotificationBus::leave_on_screen(std::string_view summary)
{
    const std::filesystem::path list = folder_ / "left-on-screen";
    // Appends by reading and rewriting the whole file, one summary per line; a missing file starts
    // the list empty.
    const std::string listed = std::filesystem::exists(list) ? read_file(list) : std::string();
    write_file(list, listed + std::string(summary) + "\n");
}

void NotificationBus::advertise(const std::vector<std::string>& capabilities)
{
    std::string text;
    for (const std::string& capability : capabilities) {
        text += capability + "\n";
    }
    write_file(folder_ / "capabilities", text);
}

void NotificationBus::refuse_capabilities(int calls)
{
    write_file(folder_ / "refusals", std::to_string(calls));
}

std::vector<nlohmann::json> NotificationBus::notifications() const
{
    std::vector<nlohmann::json> calls;
    // Blank lines are skipped; a line that is not JSON makes parse throw.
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
    // Every poll reads and parses the whole file again.
    return eventually([&] { return notifications().size() >= count; }, within);
}

} // namespace korvex::testing
