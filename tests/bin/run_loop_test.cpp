// The built companion's run from the outside: start-up, the one-shot open, poll cycles and their
// back-off, the wait between cycles, tray actions and the ways the run ends. The control plane
// is the stand-in of tests/tools; the desktop tools are stand-ins on a PATH of the test's own.

#include "common/background_process.hpp"
#include "common/private_bus.hpp"
#include "common/test_control_plane.hpp"
#include "common/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace korvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
using testing::TestControlPlane;

const std::string START_LINES =
    "korvex-desktop: notify-send=available korvex=available dialog=zenity terminal=x-terminal-emulator "
    "systemctl=available\n"
    "korvex-desktop: global shortcuts are desktop-compositor policy on Wayland; use `korvex-desktop open-active` as "
    "the configured shortcut command\n"
    "korvex-desktop: Apple Handoff/Continuity is not available on Linux; exact-session terminal handoff is provided "
    "instead\n";
const std::string SNAPSHOT_REQUEST = "GET /desktop/snapshot?profile=menu";
const std::string MOBILE_STATE_REQUEST = "GET /desktop/mobile-state";

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// Whether the process has a handler of its own for SIGINT (its interrupt listener is set up).
bool catches_sigint(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) {
            return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGINT - 1))) != 0;
        }
    }
    return false;
}

class RunLoopTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path bin = dir / "bin";
    TestControlPlane control{dir / "control-plane"};
    std::unique_ptr<testing::BackgroundProcess> companion;

    RunLoopTest()
    {
        notify_send("exit 0");
        testing::write_recording_tool(bin / "x-terminal-emulator", dir / "terminal.log");
        testing::write_executable(bin / "korvex", "#!/bin/sh\nexit 0\n");
        testing::write_executable(bin / "zenity", "#!/bin/sh\nexit 1\n");
        testing::write_recording_tool(bin / "systemctl", dir / "systemctl.log");
    }

    // The notify-send stand-in records its arguments, then runs `tail`.
    void notify_send(std::string_view tail)
    {
        testing::write_recording_tool(bin / "notify-send", dir / "notify-send.log", tail);
    }

    // No session bus unless the test gives one: the tray cannot start then.
    std::vector<std::string> env(const std::string& bus) const
    {
        return testing::environment_with({{"PATH", bin.string() + ":/usr/bin:/bin"},
                                          {"HOME", dir.path().string()},
                                          {"XDG_STATE_HOME", (dir / "state").string()},
                                          {"DBUS_SESSION_BUS_ADDRESS", bus}});
    }
    std::string no_bus() const { return "unix:path=" + (dir / "no-bus").string(); }

    std::vector<std::string> argv(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all{KORVEX_DESKTOP_EXE, "--server-url", control.url()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    testing::ProcessResult run(const std::vector<std::string>& args)
    {
        return testing::run_process(argv(args), env(no_bus()), 15s);
    }

    void start(const std::vector<std::string>& args, const std::string& bus)
    {
        companion = std::make_unique<testing::BackgroundProcess>(argv(args), dir / "companion.log", env(bus));
    }
    void start(const std::vector<std::string>& args) { start(args, no_bus()); }

    // What the companion wrote so far (its standard error; standard output stays empty).
    std::string output() const { return testing::read_file(dir / "companion.log"); }
    bool output_shows(const std::string& text, std::size_t times = 1, std::chrono::milliseconds within = 10s) const
    {
        return testing::eventually([&] { return count_of(output(), text) >= times; }, within);
    }
    bool polled(std::size_t times, std::chrono::milliseconds within = 10s) const
    {
        return testing::eventually([&] { return control.count(MOBILE_STATE_REQUEST) >= times; }, within);
    }

    // SIGINT once the companion listens for it (only a wait sets the listener up).
    void interrupt_during_wait()
    {
        ASSERT_TRUE(testing::eventually([&] { return catches_sigint(companion->pid()); }));
        ::kill(companion->pid(), SIGINT);
    }
    // The exit status of a companion that ends by itself, or -1 after it ended by a signal.
    int exit_status()
    {
        const auto status = companion->wait_for_exit(10s);
        EXPECT_TRUE(status.has_value()) << "still running:\n" << output();
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    fs::path journal_path() const { return dir / "state" / "korvex" / "desktop-notifications.json"; }
};

TEST_F(RunLoopTest, DiagnoseSendsNoRequestAndReadsNoJournal)
{
    testing::write_file(journal_path(), "not a journal");
    const auto result = run({"--diagnose"});
    EXPECT_EQ(result.err, START_LINES);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(control.requests().empty());
}

TEST_F(RunLoopTest, OnceWhileTheControlPlaneIsDownReportsTheRetryThenTheWholeError)
{
    control.set_status("down");
    const auto result = run({"--once", "--no-tray"});
    const std::string head = START_LINES +
                             "korvex-desktop: snapshot unavailable (retry 2s): connect to the local Korvex control "
                             "plane\n"
                             "Error: connect to the local Korvex control plane\n\nCaused by:\n";
    EXPECT_TRUE(result.err.starts_with(head)) << result.err;
    EXPECT_TRUE(result.err.substr(std::min(head.size(), result.err.size())).starts_with("    ")) << result.err;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs::exists(journal_path()));
}

TEST_F(RunLoopTest, OnceWaitsForItsNotificationTasksAndKeepsTheJournal)
{
    // Each notification stays up for a moment, then closes without an action.
    notify_send("sleep 1\necho ended >> '" + (dir / "ended.log").string() + "'");
    control.set_snapshot(
        testing::snapshot_of({testing::waiting_session("t1", "First"), testing::waiting_session("t2", "Second")}));
    const auto result = run({"--once", "--no-tray"});
    EXPECT_EQ(result.err, START_LINES);
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_TRUE(fs::exists(dir / "ended.log"));
    EXPECT_EQ(testing::read_file(dir / "ended.log"), "ended\nended\n");
    const std::string shown = testing::read_file(dir / "notify-send.log");
    EXPECT_EQ(count_of(shown, "First\n"), 1U);
    EXPECT_EQ(count_of(shown, "Second\n"), 1U);

    const json journal = json::parse(testing::read_file(journal_path()));
    EXPECT_EQ(journal.at("clock"), 1);
    EXPECT_EQ(journal.at("sessions").size(), 2U);
    EXPECT_EQ(control.requests(), (std::vector<std::string>{SNAPSHOT_REQUEST, MOBILE_STATE_REQUEST}));
}

TEST_F(RunLoopTest, FailuresInARowBackOffAndOneSuccessResetsTheCount)
{
    control.set_status("503");
    start({"--no-tray", "--poll-seconds", "1"});
    const std::string failed = "korvex-desktop: snapshot unavailable (retry ";
    ASSERT_TRUE(output_shows(failed + "8s)", 1, 15s)) << output();
    // The back-off replaced the one-second interval: three attempts so far.
    EXPECT_EQ(control.count(SNAPSHOT_REQUEST), 3U);
    control.set_status("");
    ASSERT_TRUE(polled(1, 15s)) << output();
    control.set_status("503");
    ASSERT_TRUE(output_shows(failed, 4, 5s)) << output();
    interrupt_during_wait();
    EXPECT_EQ(exit_status(), 0);

    const std::string phrase = "s): read the local Korvex desktop snapshot\n";
    EXPECT_EQ(output(), START_LINES + failed + "2" + phrase + failed + "4" + phrase + failed + "8" + phrase +
                            failed + "2" + phrase + "korvex-desktop: stopped\n");
}

TEST_F(RunLoopTest, ATrayActionDuringTheWaitIsCarriedOutAndFollowedByAPoll)
{
    testing::PrivateBus bus;
    start({"--poll-seconds", "60"}, bus.address());
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(companion->pid()) + "-1";
    ASSERT_TRUE(polled(1)) << output();
    ASSERT_TRUE(testing::eventually([&] { return testing::bus_name_owned(item); })) << output();

    // The menu's entries by label.
    const auto layout = testing::busctl_json({"call", item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias",
                                              "--", "0", "-1", "1", "label"});
    ASSERT_TRUE(layout.has_value());
    std::map<std::string, std::string> ids;
    for (const json& child : layout->at("data").at(1).at(2)) {
        const json& node = child.at("data");
        if (node.at(1).contains("label")) {
            ids[node.at(1).at("label").at("data").get<std::string>()] = std::to_string(node.at(0).get<int>());
        }
    }
    ASSERT_TRUE(ids.contains("Open TUI") && ids.contains("Quit Companion")) << layout->dump();
    auto click = [&](const std::string& label) {
        return testing::busctl_error(
            {"call", item, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", ids[label], "clicked", "i", "0", "0"});
    };

    EXPECT_EQ(click("Open TUI"), "");
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(dir / "terminal.log"); }));
    EXPECT_TRUE(polled(2)) << "no poll after the action";
    EXPECT_EQ(testing::read_file(dir / "terminal.log"), "-e\nkorvex\n");

    EXPECT_EQ(click("Quit Companion"), "");
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(control.count(SNAPSHOT_REQUEST), 2U);
    EXPECT_EQ(output(), START_LINES +
                            "korvex-desktop: no StatusNotifier watcher; notifications remain active without a tray\n");
}

TEST_F(RunLoopTest, AnInterruptDuringTheWaitStopsTheTasksAndTheRun)
{
    // The notification stays up until it is killed; its pid is that of the sleep.
    const fs::path pid_file = dir / "notify-send.pid";
    notify_send("echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() + ".tmp' '" +
                pid_file.string() + "'\nexec sleep 30");
    control.set_snapshot(testing::snapshot_of({testing::waiting_session("t1")}));
    start({"--no-tray", "--poll-seconds", "60"});
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(pid_file); })) << output();
    const pid_t notification = std::stoi(testing::read_file(pid_file));

    interrupt_during_wait();
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(output(), START_LINES + "korvex-desktop: stopped\n");
    EXPECT_TRUE(testing::process_ends(notification, 5s));
}

TEST_F(RunLoopTest, AnInterruptDuringStartUpEndsTheProcessBySignal)
{
    control.set_status("hang");
    start({"--no-tray"});
    ASSERT_TRUE(testing::eventually([&] { return control.count(SNAPSHOT_REQUEST) == 1; })) << output();
    ::kill(companion->pid(), SIGINT);
    const auto status = companion->wait_for_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
    EXPECT_EQ(output(), START_LINES);
}

TEST_F(RunLoopTest, AnUnreadableJournalEndsTheRunBeforeTheTrayStarts)
{
    testing::PrivateBus bus;
    testing::write_file(journal_path(), "{");
    const auto result = testing::run_process(argv({}), env(bus.address()), 15s);
    EXPECT_TRUE(result.err.starts_with(START_LINES + "Error: decode dedupe journal at ")) << result.err;
    // A tray would have said that no watcher took it.
    EXPECT_EQ(count_of(result.err, "korvex-desktop: "), count_of(START_LINES, "korvex-desktop: ")) << result.err;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(control.requests().empty());
}

TEST_F(RunLoopTest, WithoutATrayTheLoopKeepsItsInterval)
{
    start({"--poll-seconds", "1"});
    ASSERT_TRUE(output_shows("korvex-desktop: tray unavailable (D-Bus connection error: ")) << output();
    ASSERT_TRUE(polled(1)) << output();
    std::this_thread::sleep_for(2500ms);
    // One cycle a second, not one per closed-channel wake-up.
    const std::size_t cycles = control.count(SNAPSHOT_REQUEST);
    EXPECT_GE(cycles, 2U);
    EXPECT_LE(cycles, 4U);
    interrupt_during_wait();
    EXPECT_EQ(exit_status(), 0);
    EXPECT_TRUE(output().ends_with("); notifications remain active\nkorvex-desktop: stopped\n")) << output();
}

TEST_F(RunLoopTest, OpenActiveOpensTheMostRecentSessionOnce)
{
    control.set_snapshot(testing::snapshot_of({
        R"({"id":"older","assistantSurface":"claude","status":"running","updatedAtMs":5})",
        R"({"id":"newer","assistantSurface":"codex","status":"running","updatedAtMs":9})",
    }));
    const auto result = run({"open-active"});
    EXPECT_EQ(result.err, START_LINES);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(testing::read_file(dir / "terminal.log"), "-e\nkorvex\nattach\n--surface\ncodex\nnewer\n");
    EXPECT_EQ(control.requests(), (std::vector<std::string>{SNAPSHOT_REQUEST, MOBILE_STATE_REQUEST}));
    EXPECT_FALSE(fs::exists(journal_path()));
}

TEST_F(RunLoopTest, OpenActiveWithoutASessionFails)
{
    control.set_snapshot(testing::snapshot_of({R"({"id":"gone","status":"waiting","archived":true})"}));
    const auto result = run({"focus-active"});
    EXPECT_EQ(result.err, START_LINES + "Error: no active Korvex session is available\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs::exists(dir / "terminal.log"));
}

} // namespace
} // namespace korvex
