// The built companion's run from the outside: start-up, the one-shot open, poll cycles and their
// back-off, the wait between cycles, tray actions and the ways the run ends. The control plane
// is the stand-in of tests/tools; the desktop tools are stand-ins on a PATH of the test's own.

#include "common/background_process.hpp"
#include "common/notification_bus.hpp"
#include "common/private_bus.hpp"
#include "common/test_control_plane.hpp"
#include "common/test_support.hpp"
#include "common/tool_probe.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace korvex {
namespace {

using testing::START_LINES;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
using testing::TestControlPlane;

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
    fs::path program = KORVEX_DESKTOP_EXE; // the companion under test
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
    void notify_send(std::string_view tail) { testing::write_recording_tool(bin / "notify-send", dir / "notify-send.log", tail); }

    // A notification that stays up until it is killed; each writes its pid (that of the sleep).
    void notify_send_hangs()
    {
        notify_send("echo $$ > \"" + (dir / "pids").string() + "/$$\"\nexec sleep 30");
        fs::create_directories(dir / "pids");
    }
    std::vector<pid_t> notification_pids() const
    {
        std::vector<pid_t> pids;
        for (const auto& entry : fs::directory_iterator(dir / "pids")) {
            pids.push_back(std::stoi(entry.path().filename().string()));
        }
        return pids;
    }
    std::size_t notifications_shown() const
    {
        return fs::exists(dir / "notify-send.log") ? count_of(testing::read_file(dir / "notify-send.log"), "--wait\n") : 0;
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
        std::vector<std::string> all{program.string(), "--server-url", control.url()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    testing::ProcessResult run(const std::vector<std::string>& args)
    {
        return testing::run_process(argv(args), env(no_bus()), 15s);
    }

    void start(const std::vector<std::string>& args, const std::string& bus,
               testing::ProcessGroup group = testing::ProcessGroup::Shared)
    {
        companion = std::make_unique<testing::BackgroundProcess>(argv(args), dir / "companion.log", env(bus), group);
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

    // SIGINT once the companion listens for it: the first wait sets the listener up, and the loop
    // stays in its wait for a long while (60 s between cycles).
    void interrupt_during_wait()
    {
        ASSERT_TRUE(testing::eventually([&] { return catches_sigint(companion->pid()); }));
        std::this_thread::sleep_for(50ms); // past the start of the wait, which forgets earlier interrupts
        ::kill(companion->pid(), SIGINT);
    }
    // With short waits an interrupt may land in a cycle, where it is discarded: repeat it, as a
    // person would, until the companion ends.
    void interrupt_until_it_ends()
    {
        ASSERT_TRUE(testing::eventually([&] { return catches_sigint(companion->pid()); }));
        for (int i = 0; i < 20 && companion->running(); ++i) {
            ::kill(companion->pid(), SIGINT);
            testing::eventually([&] { return !companion->running(); }, 500ms);
        }
    }
    // The exit status of a companion that ends by itself, or -1 after it ended by a signal.
    int exit_status()
    {
        const auto status = companion->wait_for_exit(10s);
        EXPECT_TRUE(status.has_value()) << "still running:\n" << output();
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    // The tray item's well-known name and its menu entries' ids by label, once the item is up.
    std::string tray_item() const { return "org.kde.StatusNotifierItem-" + std::to_string(companion->pid()) + "-1"; }
    std::map<std::string, std::string> menu_ids() const
    {
        std::map<std::string, std::string> ids;
        if (!testing::eventually([&] { return testing::bus_name_owned(tray_item()); })) {
            return ids;
        }
        const auto layout = testing::busctl_json(
            {"call", tray_item(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", "--", "0", "-1", "1", "label"});
        for (const json& child : layout ? layout->at("data").at(1).at(2) : json::array()) {
            const json& node = child.at("data");
            if (node.at(1).contains("label")) {
                ids[node.at(1).at("label").at("data").get<std::string>()] = std::to_string(node.at(0).get<int>());
            }
        }
        return ids;
    }
    // Picks a menu entry as a tray host does; busctl's error text, empty on success.
    std::string click(const std::string& id) const
    {
        return testing::busctl_error(
            {"call", tray_item(), "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", id, "clicked", "i", "0", "0"});
    }

    // The terminals are started and not waited for: their arguments arrive a moment later.
    bool terminal_ran(const std::string& arguments) const
    {
        return testing::eventually(
            [&] { return fs::exists(dir / "terminal.log") && testing::read_file(dir / "terminal.log") == arguments; });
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
    const std::string head = START_LINES + "korvex-desktop: snapshot unavailable (retry 2s): connect to the local Korvex control "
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

TEST_F(RunLoopTest, AnUnchangedHugeSnapshotIsAnnouncedOnceOverTwoRuns)
{
    // 300 sessions, more than the journal keeps; the 10 with the smallest keys wait for the user.
    std::vector<std::string> sessions;
    for (int n = 0; n < 300; ++n) {
        char id[8];
        std::snprintf(id, sizeof id, "t%03d", n);
        sessions.push_back(n < 10 ? testing::waiting_session(id)
                                  : R"({"id":")" + std::string(id) +
                                        R"(","status":"running","assistantSurface":"codex","updatedAtMs":1000})");
    }
    control.set_snapshot(testing::snapshot_of(sessions));
    for (int run_number = 1; run_number <= 2; ++run_number) {
        const auto result = run({"--once", "--no-tray"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
    }
    EXPECT_EQ(notifications_shown(), 10U);
}

TEST_F(RunLoopTest, MoreAnnouncedSessionsThanTheJournalKeepsAreNotAnnouncedAgain)
{
    // 300 waiting sessions, every one announced by earlier runs: neither of two more runs raises a
    // notification, and the journal keeps them all.
    std::vector<std::string> sessions;
    json entries = json::object();
    for (int n = 0; n < 300; ++n) {
        char id[8];
        std::snprintf(id, sizeof id, "t%03d", n);
        sessions.push_back(testing::waiting_session(id));
        entries[std::string("codex\x1f") + id] = {
            {"replyable", true}, {"last_notified_marker", "waiting:1000"}, {"last_seen", 40}};
    }
    control.set_snapshot(testing::snapshot_of(sessions));
    fs::create_directories(journal_path().parent_path());
    std::ofstream(journal_path()) << json{{"clock", 40}, {"sessions", entries}}.dump();
    for (int run_number = 1; run_number <= 2; ++run_number) {
        const auto result = run({"--once", "--no-tray"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(notifications_shown(), 0U) << "run " << run_number;
    }
    const json journal = json::parse(testing::read_file(journal_path()));
    EXPECT_EQ(journal.at("clock"), 42);
    EXPECT_EQ(journal.at("sessions").size(), 300U);
}

TEST_F(RunLoopTest, FailuresInARowBackOffAndOneSuccessResetsTheCount)
{
    testing::PrivateBus bus;
    control.set_status("503");
    start({"--poll-seconds", "1"}, bus.address());
    const std::string failed = "korvex-desktop: snapshot unavailable (retry ";
    ASSERT_TRUE(output_shows(failed + "8s)", 1, 15s)) << output();
    // The back-off replaced the one-second interval: three attempts so far.
    EXPECT_EQ(control.count(SNAPSHOT_REQUEST), 3U);

    // A tray action cuts the 8-second back-off short: a poll follows it at once, and succeeds.
    control.set_status("");
    const auto ids = menu_ids();
    ASSERT_TRUE(ids.contains("Diagnostics")) << output();
    EXPECT_EQ(click(ids.at("Diagnostics")), "");
    ASSERT_TRUE(polled(1, 3s)) << output();
    EXPECT_TRUE(terminal_ran("-e\nkorvex\ndoctor\n"));
    // Only a successful cycle saves the journal: wait for it before failing the server again, or
    // the cycle's second request may meet the failure.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(journal_path()); }, 3s)) << output();

    // The success reset the count: the next failure is retried after 2 seconds again.
    control.set_status("503");
    ASSERT_TRUE(output_shows(failed, 4, 5s)) << output();
    interrupt_until_it_ends();
    EXPECT_EQ(exit_status(), 0);

    std::string retries;
    const std::string log = output();
    for (auto at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1)) {
        retries += log.substr(at + failed.size(), log.find('\n', at) - at - failed.size()) + "\n";
    }
    const std::string phrase = "s): read the local Korvex desktop snapshot\n";
    EXPECT_EQ(retries, "2" + phrase + "4" + phrase + "8" + phrase + "2" + phrase);
    EXPECT_TRUE(log.ends_with(failed + "2" + phrase + "korvex-desktop: stopped\n")) << log;
}

TEST_F(RunLoopTest, ATrayActionDuringTheWaitIsCarriedOutAndFollowedByAPoll)
{
    testing::PrivateBus bus;
    notify_send_hangs();
    control.set_snapshot(testing::snapshot_of({testing::waiting_session("t1")}));
    start({"--poll-seconds", "60"}, bus.address());
    ASSERT_TRUE(polled(1)) << output();
    const auto ids = menu_ids();
    ASSERT_TRUE(ids.contains("Open TUI") && ids.contains("Quit Companion")) << output();

    EXPECT_EQ(click(ids.at("Open TUI")), "");
    EXPECT_TRUE(terminal_ran("-e\nkorvex\n"));
    EXPECT_TRUE(polled(2)) << "no poll after the action";

    ASSERT_TRUE(testing::eventually([&] { return notification_pids().size() == 1; }));
    EXPECT_EQ(click(ids.at("Quit Companion")), "");
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(control.count(SNAPSHOT_REQUEST), 2U);
    EXPECT_TRUE(testing::process_ends(notification_pids().at(0), 5s)) << "the running notification was not stopped";
    EXPECT_EQ(output(), START_LINES + "korvex-desktop: no StatusNotifier watcher; notifications remain active without a tray\n");
}

TEST_F(RunLoopTest, AnInterruptDuringTheWaitStopsTheTasksAndTheRun)
{
    notify_send_hangs();
    control.set_snapshot(testing::snapshot_of({testing::waiting_session("t1")}));
    start({"--no-tray", "--poll-seconds", "60"});
    ASSERT_TRUE(testing::eventually([&] { return notification_pids().size() == 1; })) << output();
    const pid_t notification = notification_pids().at(0);

    interrupt_during_wait();
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(output(), START_LINES + "korvex-desktop: stopped\n");
    EXPECT_TRUE(testing::process_ends(notification, 5s));
}

TEST_F(RunLoopTest, AtMost32NotificationTasksRunAndTheDroppedOnesStayAnnounced)
{
    notify_send_hangs();
    std::vector<std::string> sessions;
    for (int i = 0; i < 35; ++i) {
        sessions.push_back(testing::waiting_session("t" + std::to_string(i)));
    }
    control.set_snapshot(testing::snapshot_of({sessions.begin(), sessions.begin() + 30}));
    start({"--no-tray", "--poll-seconds", "1"});
    ASSERT_TRUE(testing::eventually([&] { return notifications_shown() == 30; })) << output();

    control.set_snapshot(testing::snapshot_of(sessions));
    const std::string limit = "korvex-desktop: notification action limit reached; preserving polling\n";
    ASSERT_TRUE(output_shows(limit)) << output();
    const std::size_t cycles = control.count(MOBILE_STATE_REQUEST);
    ASSERT_TRUE(polled(cycles + 1));
    EXPECT_EQ(notifications_shown(), 32U);
    EXPECT_EQ(count_of(output(), limit), 1U);

    interrupt_until_it_ends();
    EXPECT_EQ(exit_status(), 0);
    for (const pid_t pid : notification_pids()) {
        EXPECT_TRUE(testing::process_ends(pid, 5s));
    }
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
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(polled(3)) << output();
    // One cycle a second, not one per closed-channel wake-up: two intervals lie between the first
    // cycle and the third. Only a lower bound, which a slow machine cannot break.
    EXPECT_GE(std::chrono::steady_clock::now() - first, 1500ms);
    interrupt_until_it_ends();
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
    EXPECT_TRUE(terminal_ran("-e\nkorvex\nattach\n--surface\ncodex\nnewer\n"));
    EXPECT_EQ(control.requests(), (std::vector<std::string>{SNAPSHOT_REQUEST, MOBILE_STATE_REQUEST}));
    EXPECT_FALSE(fs::exists(journal_path()));
}

TEST_F(RunLoopTest, OpenActiveWhileTheControlPlaneIsDownReportsTheWholeError)
{
    control.set_status("down");
    const auto result = run({"open-active"});
    EXPECT_TRUE(result.err.starts_with(START_LINES + "Error: connect to the local Korvex control plane\n\nCaused by:\n"))
        << result.err;
    EXPECT_EQ(result.exit_code, 1);
}

TEST_F(RunLoopTest, OpenActiveWithoutASessionFails)
{
    control.set_snapshot(testing::snapshot_of({R"({"id":"gone","status":"waiting","archived":true})"}));
    const auto result = run({"focus-active"});
    EXPECT_EQ(result.err, START_LINES + "Error: no active Korvex session is available\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs::exists(dir / "terminal.log"));
}

// Ctrl-C in the companion's terminal, or the hang-up when that terminal closes, reaches the
// companion's whole process group; the session terminals it opened must live on, also when the
// companion stops itself.
TEST_F(RunLoopTest, SignalsToTheCompanionsProcessGroupLeaveItsTerminalsRunning)
{
    for (const int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const fs::path started = dir / "started";
        const fs::path release = dir / "release";
        const fs::path survived = dir / "survived";
        for (const auto& file : {started, release, survived, dir / "terminal.log"}) {
            fs::remove(file);
        }
        // The terminal runs until the test releases it, then says it lived; it also ends once the
        // test's folder is gone, so a failed run leaves nothing behind.
        testing::write_recording_tool(bin / "x-terminal-emulator", dir / "terminal.log",
                                      "echo > '" + started.string() + "'\nwhile [ ! -e '" + release.string() + "' ] && [ -d '" +
                                          dir.path().string() + "' ]; do sleep 0.02; done\necho > '" + survived.string() + "'");
        testing::PrivateBus bus;
        start({"--poll-seconds", "60"}, bus.address(), testing::ProcessGroup::Own);
        ASSERT_TRUE(polled(1)) << output();
        const auto ids = menu_ids();
        ASSERT_TRUE(ids.contains("Open TUI")) << output();
        EXPECT_EQ(click(ids.at("Open TUI")), "");
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); })) << output();
        ASSERT_TRUE(testing::eventually([&] { return catches_sigint(companion->pid()); }));

        // An interrupt that lands in a poll cycle is discarded: repeat it until the companion ends.
        for (int i = 0; i < 20 && companion->running(); ++i) {
            ASSERT_EQ(::kill(-companion->pid(), signal), 0);
            testing::eventually([&] { return !companion->running(); }, 500ms);
        }
        ASSERT_TRUE(companion->wait_for_exit(10s).has_value()) << output();
        testing::write_file(release, "");
        EXPECT_TRUE(testing::eventually([&] { return fs::exists(survived); })) << "the terminal was killed";
    }
}

// A companion killed by SIGTERM's default action (a logout, systemctl --user stop) takes the
// notify-send it waits for along, instead of leaving it running with buttons that do nothing.
TEST_F(RunLoopTest, ACompanionKilledBySigtermTakesItsWaitingNotifySendAlong)
{
    testing::NotificationBus bus(dir / "notifications"); // the user never answers
    fs::remove(bin / "notify-send");
    fs::create_symlink("/usr/bin/notify-send", bin / "notify-send");
    control.set_snapshot(testing::snapshot_of({testing::waiting_session("t1")}));
    start({"--no-tray", "--poll-seconds", "60"}, bus.address());
    ASSERT_TRUE(bus.wait_for_notifications(1, 10s)) << output();
    const auto notify_send = static_cast<pid_t>(bus.notifications().at(0).at("hints").at("sender-pid").get<long>());
    ASSERT_EQ(::kill(notify_send, 0), 0);

    ::kill(companion->pid(), SIGTERM);
    const auto status = companion->wait_for_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_TRUE(testing::process_ends(notify_send, 5s)) << "notify-send outlived the companion";
}

// What the program runs is what it was started with: it loads nothing from its own folder, so a
// file there (older builds loaded their D-Bus code from beside the executable on first use of the
// bus, and crashed on such a file) plays no part, whether it was there at the start or renamed
// into place by an upgrade while the program runs.
struct BesideTheProgram {
    const char* name;
    std::function<void(const fs::path&)> write;
    friend void PrintTo(const BesideTheProgram& beside, std::ostream* out) { *out << beside.name; }
};

class FilesBesideTheProgram : public RunLoopTest, public ::testing::WithParamInterface<BesideTheProgram> {
protected:
    FilesBesideTheProgram()
    {
        program = dir / "program" / "korvex-desktop";
        fs::create_directories(program.parent_path());
        fs::copy_file(KORVEX_DESKTOP_EXE, program);
        fs::remove(bin / "notify-send");
        fs::create_symlink("/usr/bin/notify-send", bin / "notify-send");
    }

    // The file beside the program, under the name older builds loaded, made elsewhere and renamed
    // into place as a package upgrade does.
    void put_beside_the_program() const
    {
        const fs::path made = dir / "made";
        GetParam().write(made);
        fs::rename(made, program.parent_path() / "korvex-desktop-dbus.so");
    }

    // The files of the program's folder that the running program has mapped.
    std::vector<std::string> mapped_from_its_folder() const
    {
        std::vector<std::string> found;
        std::istringstream maps(testing::read_file("/proc/" + std::to_string(companion->pid()) + "/maps"));
        const std::string folder = program.parent_path().string() + "/";
        for (std::string line; std::getline(maps, line);) {
            const auto at = line.find(folder);
            if (at != std::string::npos && line.substr(at) != program.string() &&
                std::ranges::find(found, line.substr(at)) == found.end()) {
                found.push_back(line.substr(at));
            }
        }
        return found;
    }
};

TEST_P(FilesBesideTheProgram, ThereAtTheStartChangeNothing)
{
    testing::NotificationBus bus(dir / "notifications");
    bus.dismiss();
    put_beside_the_program();
    control.set_snapshot(testing::snapshot_of({testing::waiting_session("t1", "First")}));
    start({"--poll-seconds", "60"}, bus.address());
    ASSERT_TRUE(bus.wait_for_notifications(1, 10s)) << output();
    EXPECT_TRUE(testing::eventually([&] { return testing::bus_name_owned(tray_item()); })) << output();
    EXPECT_EQ(mapped_from_its_folder(), std::vector<std::string>{});
    interrupt_during_wait();
    EXPECT_EQ(exit_status(), 0);
    EXPECT_EQ(output().find("tray unavailable"), std::string::npos) << output();
}

TEST_P(FilesBesideTheProgram, RenamedIntoPlaceWhileItRunsChangeNothing)
{
    testing::NotificationBus bus(dir / "notifications");
    bus.dismiss();
    start({"--no-tray", "--poll-seconds", "1"}, bus.address());
    ASSERT_TRUE(polled(1)) << output();
    put_beside_the_program();
    control.set_snapshot(testing::snapshot_of({testing::waiting_session("t1", "First")}));
    ASSERT_TRUE(bus.wait_for_notifications(1, 10s)) << output();
    EXPECT_NE(bus.notifications().at(0).dump().find("First"), std::string::npos) << bus.notifications().at(0).dump();
    EXPECT_EQ(mapped_from_its_folder(), std::vector<std::string>{});
    interrupt_until_it_ends();
    EXPECT_EQ(exit_status(), 0);
}

// The first half of a real shared library (sdbus-c++, which this test links): a truncated file.
void write_truncated_library(const fs::path& path)
{
    std::istringstream maps(testing::read_file("/proc/self/maps"));
    for (std::string line; std::getline(maps, line);) {
        if (const auto at = line.find("/libsdbus-c++"); at != std::string::npos) {
            const std::string library = line.substr(line.find('/'));
            const std::string bytes = testing::read_file(library);
            testing::write_file(path, std::string_view(bytes).substr(0, bytes.size() / 2));
            return;
        }
    }
    FAIL() << "libsdbus-c++ is not mapped";
}

INSTANTIATE_TEST_SUITE_P(Files, FilesBesideTheProgram,
                         ::testing::Values(BesideTheProgram{"TruncatedLibrary", write_truncated_library},
                                           BesideTheProgram{
                                               "ModuleOfAnotherBuild",
                                               [](const fs::path& path) { fs::copy_file(KORVEX_FOREIGN_DBUS_MODULE, path); }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A NUL byte would cut the thread id short at the exec, and "abc" is another session.
TEST_F(RunLoopTest, OpenActiveRefusesAThreadIdHoldingANulByte)
{
    control.set_snapshot(testing::snapshot_of({
        R"({"id":"abc\u0000evil","assistantSurface":"codex","status":"running","updatedAtMs":9})",
    }));
    const auto result = run({"open-active"});
    EXPECT_EQ(result.err, START_LINES + "Error: launch x-terminal-emulator\n\nCaused by:\n"
                                        "    argument 6 holds a NUL byte\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs::exists(dir / "terminal.log"));
}

} // namespace
} // namespace korvex
