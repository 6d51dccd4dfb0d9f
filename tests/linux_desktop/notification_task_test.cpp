/*
 * Exercises the Linux notification action path: the real notify-send talks to a private D-Bus
 * notification server, which each test scripts to click, dismiss or ignore, while shell scripts
 * placed first on PATH record the arguments of the terminal and the reply dialogs. Tests either
 * call run_notification_action through act, which returns its Result and hands replies to a
 * recorder lambda, or run the whole notification_task, whose failures are read back from captured
 * standard error. Shortened timeouts show that a hung notify-send or dialog is killed rather than
 * left running.
 */
#include "linux_desktop/notification_task.hpp"

#include "common/notification_bus.hpp"
#include "common/test_support.hpp"
#include "common/tool_probe.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace korvex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::NotificationBus;
using testing::ScopedEnv;
using testing::TempDir;

// Drives the coroutine to completion on the calling thread. restart is needed because a finished
// run leaves the context stopped, and a second act in the same test would otherwise return at once
// without running anything. done.get rethrows any exception the coroutine ended with.
template <class T> T run_on(asio::io_context& io, asio::awaitable<T> operation)
{
    auto done = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.restart();
    io.run();
    return done.get();
}

// Polls for a file that a stand-in writes last.
bool appears(const std::filesystem::path& path, std::chrono::milliseconds within = 5s)
{
    return testing::eventually([&] { return std::filesystem::exists(path); }, within);
}

// Splits on '\n' and drops the separators: "a\nb\n" gives {"a","b"}, "a\n\nb" gives {"a","","b"},
// and an empty text gives no lines. When find returns npos, end - start is still a valid count and
// substr clamps it to the rest of the text.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// One call the recorder received, copied so its url, notification and reply can be compared after
// the coroutine has ended.
struct Submitted {
    std::string server_url;
    SessionNotification notification;
    std::string reply;
};

// The real notify-send on a private bus; stand-ins for the terminal and the dialogs on PATH.
class NotificationTask : public ::testing::Test {
protected:
    // Declared before the members built from it, because members are initialized in declaration
    // order.
    TempDir dir;
    std::filesystem::path bin = dir / "bin";
    NotificationBus bus{dir / "bus"};
    // Sends notify-send to the private bus instead of the desktop session of the machine running
    // the tests.
    ScopedEnv bus_address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
    // bin comes first so the scripts written there shadow real programs, while /usr/bin and /bin
    // still supply the real notify-send and the sh, cat and touch the scripts use.
    ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
    asio::io_context io;
    std::shared_ptr<DesktopPlatform> platform = std::make_shared<LinuxPlatform>();
    // Every tool starts out available; tests reset or rename single entries to reach the fallback
    // and failure paths.
    ToolProbe tools = testing::every_tool();
    // Nothing is expected to answer at this address, so a delivery that notification_task makes on
    // its own fails.
    const std::string server_url = "http://127.0.0.1:9/";
    // The title and body begin with dashes to prove they are passed after "--" and never read as
    // options; the key is checked verbatim in the server's hints.
    SessionNotification notification{
        .target = {.thread_id = "thread-1", .reply_surface = "codex", .open_surface = "codex"},
        .notification_key = "0123456789abcdef0123456789abcdef",
        .title = "-t Build finished",
        .body = "--body: ready for your reply",
    };
    std::vector<Submitted> submitted;
    // Lets a test make the recorder report a failed delivery.
    bool submit_succeeds = true;

    void SetUp() override
    {
        std::filesystem::create_directories(bin);
        // The terminal script logs its arguments and touches terminal.done afterwards, so once
        // that file exists the log is complete.
        testing::write_recording_tool(bin / "x-terminal-emulator", dir / "terminal.log",
                                      "touch '" + (dir / "terminal.done").string() + "'");
    }

    // A dialog that records its arguments, prints `output` and exits with `status`.
    void dialog_answers(const std::string& program, const std::string& output, int status = 0)
    {
        // The output is read back through cat from a file, so the task receives exactly these
        // bytes, including a missing final newline.
        testing::write_file(dir / "dialog.out", output);
        testing::write_recording_tool(bin / program, dir / (program + ".log"),
                                      "cat '" + (dir / "dialog.out").string() + "'\nexit " + std::to_string(status));
    }

    // A notify-send that prints `output` and exits with `status`, for what the real one never does.
    void notify_send_prints(const std::string& output, int status = 0)
    {
        testing::write_file(dir / "notify.out", output);
        // Replaces the real notify-send for outputs and exit statuses that the bus-driven one
        // cannot produce.
        testing::write_executable(bin / "notify-send", "#!/bin/sh\ncat '" + (dir / "notify.out").string() + "'\nexit " +
                                                           std::to_string(status) + "\n");
    }

    ReplySubmitter recorder()
    {
        // Records the call before it decides the outcome, so a failed delivery still shows up in
        // submitted.
        return [this](const std::string& url, const SessionNotification& n,
                      const std::string& reply) -> asio::awaitable<Result<void>> {
            submitted.push_back({url, n, reply});
            if (!submit_succeeds) {
                co_return fail("delivery failed");
            }
            co_return Result<void>{};
        };
    }

    // Runs only the action step, so launch errors come back as values rather than as stderr text.
    Result<void> act(NotificationTimeouts timeouts = {})
    {
        return run_on(io, run_notification_action(*platform, tools, notification, server_url, recorder(), timeouts));
    }

    // Runs the whole task and returns what it wrote to standard error.
    std::string task_output(NotificationTimeouts timeouts = {})
    {
        ::testing::internal::CaptureStderr();
        // The task's own result is ignored here; its failures are observed only through the text
        // it writes.
        run_on(io, notification_task(platform, tools, server_url, notification, timeouts));
        return ::testing::internal::GetCapturedStderr();
    }

    std::vector<std::string> terminal_args()
    {
        // Returns no arguments when the terminal never finished within the default wait, so an
        // ElementsAre check fails instead of reading a missing log.
        return appears(dir / "terminal.done") ? lines_of(testing::read_file(dir / "terminal.log")) : std::vector<std::string>{};
    }
    bool terminal_started()
    {
        // Give a wrongly started terminal the time to show itself.
        return appears(dir / "terminal.done", 300ms);
    }
    std::vector<std::string> recorded(const std::string& program)
    {
        return lines_of(testing::read_file(dir / (program + ".log")));
    }
};

// dismiss makes the server close the notification, so notify-send returns without an action and
// nothing else runs.
TEST_F(NotificationTask, TheServerReceivesTheNotificationAsGiven)
{
    bus.dismiss();
    ASSERT_TRUE(act().has_value());
    const auto calls = bus.notifications();
    ASSERT_EQ(calls.size(), 1U);
    const auto& call = calls[0];
    EXPECT_EQ(call["app_name"], "Korvex");
    EXPECT_EQ(call["summary"], "-t Build finished"); // text after "--", not an option
    EXPECT_EQ(call["body"], "--body: ready for your reply");
    // A click on the body of the notification ("default") is labelled and treated like Open.
    EXPECT_EQ(call["actions"], nlohmann::json({"reply", "Reply", "open", "Open", "default", "Open"}));
    EXPECT_EQ(call["hints"]["category"], "im.received");
    EXPECT_EQ(call["hints"]["x-canonical-private-synchronous"], "0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(terminal_started());
}

// The title is always sent as given, while the body is escaped only when the advertised
// capabilities include body-markup, in any position.
TEST_F(NotificationTask, TheBodyIsEscapedOnlyForAServerThatReadsItAsMarkup)
{
    notification.title = "<b>Vec</b> & co";
    notification.body = "Should Vec<String> become Vec<&str>? <i>yes/no</i>";
    // Each '<' becomes &lt;, '>' becomes &gt; and '&' becomes &amp;; the existing <i> tags are
    // escaped like any other text.
    const std::string escaped = "Should Vec&lt;String&gt; become Vec&lt;&amp;str&gt;? &lt;i&gt;yes/no&lt;/i&gt;";
    struct Case {
        std::vector<std::string> capabilities;
        int refusals; // GetCapabilities calls answered with an error first
        std::string body;
    };
    const std::vector<Case> cases = {
        {{"actions", "body"}, 0, notification.body},
        {{"actions", "body", "body-markup", "body-hyperlinks"}, 0, escaped},
        {{"body-markup", "actions"}, 0, escaped},
        // The question fails (notify-send's own question comes after ours): the text goes as it is.
        {{"actions", "body", "body-markup"}, 1, notification.body},
    };
    bus.dismiss();
    // Notifications accumulate on the bus across cases, hence the index n and the expected size n
    // + 1.
    for (std::size_t n = 0; n < cases.size(); ++n) {
        bus.advertise(cases[n].capabilities);
        bus.refuse_capabilities(cases[n].refusals);
        ASSERT_TRUE(act().has_value()) << n;
        const auto calls = bus.notifications();
        ASSERT_EQ(calls.size(), n + 1);
        EXPECT_EQ(calls[n]["body"], cases[n].body) << n;
        EXPECT_EQ(calls[n]["summary"], "<b>Vec</b> & co") << n; // plain text by the standard
    }
}

// The exact argument vector: options first, then "--" so that the title and body can never be
// taken as flags.
TEST(NotifySendArgs, TenInOrder)
{
    SessionNotification notification;
    notification.notification_key = "0123456789abcdef0123456789abcdef";
    notification.title = "-t Build finished";
    notification.body = "--body: ready for your reply";
    EXPECT_THAT(notify_send_args(notification),
                ElementsAre("--app-name=Korvex", "--category=im.received",
                            "--hint=string:x-canonical-private-synchronous:0123456789abcdef0123456789abcdef",
                            "--action=reply=Reply", "--action=open=Open", "--action=default=Open", "--wait", "--",
                            "-t Build finished", "--body: ready for your reply"));
}

TEST_F(NotificationTask, OpenAndAClickOnTheNotificationAttachATerminal)
{
    // Both keys must start the same attach command; the old logs are removed so each key is
    // checked against fresh output.
    for (const std::string key : {"open", "default"}) {
        std::filesystem::remove(dir / "terminal.log");
        std::filesystem::remove(dir / "terminal.done");
        bus.click(key);
        ASSERT_TRUE(act().has_value()) << key;
        EXPECT_THAT(terminal_args(), ElementsAre("-e", "korvex", "attach", "--surface", "codex", "thread-1")) << key;
    }
    EXPECT_TRUE(submitted.empty());
}

TEST_F(NotificationTask, DismissalsDoNothing)
{
    // Every close reason ends the action successfully and shows no terminal.
    for (const int reason : {1, 2, 3}) {
        bus.dismiss(reason);
        EXPECT_TRUE(act().has_value());
    }
    EXPECT_EQ(bus.notifications().size(), 3U);
    EXPECT_FALSE(terminal_started());
}

TEST_F(NotificationTask, OnlyTheExactChoicesAreActedOn)
{
    // Surrounding whitespace and CR/LF are trimmed, as " \t default\r\n" shows, but case changes,
    // unknown words, empty output and two words together are all ignored.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"open\n", true}, {" \t default\r\n", true}, {"Open\n", false}, {"OPEN", false}, {"later\n", false},
        {"", false},      {"open default\n", false},
    };
    for (const auto& [output, opens] : cases) {
        // Cleared so that a terminal started by an earlier case cannot count for this one.
        std::filesystem::remove(dir / "terminal.done");
        notify_send_prints(output);
        ASSERT_TRUE(act().has_value()) << output;
        EXPECT_EQ(terminal_started(), opens) << output;
    }
}

TEST_F(NotificationTask, AnUnsuccessfulNotifySendFailsBeforeItsOutputCounts)
{
    // The exit status is checked first, so "open" from a failing notify-send never opens a
    // terminal; the session is redacted in the message.
    notify_send_prints("open\n", 1);
    EXPECT_EQ(task_output(), "korvex-desktop: notification action failed for session=<redacted>: "
                             "notify-send exited unsuccessfully\n");
    EXPECT_FALSE(terminal_started());
}

TEST_F(NotificationTask, AMissingNotifySendIsALaunchFailure)
{
    // Overrides the fixture's PATH with bin alone, which holds no notify-send.
    ScopedEnv no_tools{"PATH", bin.string()};
    const auto result = act();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "launch notify-send");
}

TEST_F(NotificationTask, NotifySendIsKilledWhenNobodyChooses)
{
    // ignore leaves the notification open, so notify-send --wait blocks until the 400 ms limit;
    // the sender-pid hint identifies the process that has to end.
    bus.ignore();
    const std::string out = task_output({.notification = 400ms, .reply_dialog = 5s});
    EXPECT_EQ(out, "korvex-desktop: notification action failed for session=<redacted>: notify-send timed out\n");
    const auto calls = bus.notifications();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_TRUE(testing::process_ends(calls[0]["hints"]["sender-pid"].get<pid_t>(), 5s));
}

TEST_F(NotificationTask, AnAbortedTaskKillsNotifySendAndPrintsNothing)
{
    // The task runs on a separate thread so this thread can wait for the notification and then
    // cancel it.
    bus.ignore();
    asio::cancellation_signal abort;
    std::exception_ptr ended;
    bool finished = false;
    asio::co_spawn(io, notification_task(platform, tools, server_url, notification),
                   asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr e) {
                       ended = e;
                       finished = true;
                   }));
    ::testing::internal::CaptureStderr();
    std::thread runner([&] { io.run(); });
    ASSERT_TRUE(bus.wait_for_notifications(1, 10s));
    // emit is posted so that the cancellation signal is raised on the thread running the context.
    asio::post(io, [&] { abort.emit(asio::cancellation_type::terminal); });
    // join returns only once the context runs out of work, that is, after the cancelled task has
    // ended.
    runner.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(finished);
    EXPECT_EQ(ended, nullptr); // an aborted task ends like any other
    EXPECT_TRUE(testing::process_ends(bus.notifications()[0]["hints"]["sender-pid"].get<pid_t>(), 5s));
}

TEST_F(NotificationTask, RepliesAsTheDialogGaveThem)
{
    struct Case {
        std::string output;
        int status;
        std::optional<std::string> sent;
    };
    // Trailing CR and LF characters are stripped while leading, inner and trailing spaces or tabs
    // are kept: "two\nlines\r\n\n\r" sends "two\nlines". Output that is blank after stripping, or
    // any non-zero exit status, sends nothing.
    const std::vector<Case> cases = {
        {"word\r\n", 0, "word"},
        {"  word  \n", 0, "  word  "},
        {"two\nlines\r\n\n\r", 0, "two\nlines"},
        {"no line break", 0, "no line break"},
        {"\tword\t\r", 0, "\tword\t"},
        {" \n \n", 0, std::nullopt},
        {"\n", 0, std::nullopt},
        {"", 0, std::nullopt},
        {"word\n", 1, std::nullopt},
        {"word\n", 255, std::nullopt},
    };
    // A single click setting serves every case in the loop.
    bus.click("reply");
    for (const auto& c : cases) {
        submitted.clear();
        dialog_answers("zenity", c.output, c.status);
        ASSERT_TRUE(act().has_value()) << c.output;
        if (c.sent) {
            ASSERT_EQ(submitted.size(), 1U) << c.output;
            EXPECT_EQ(submitted[0].reply, *c.sent);
            EXPECT_EQ(submitted[0].server_url, server_url);
            EXPECT_EQ(submitted[0].notification, notification);
        } else {
            EXPECT_TRUE(submitted.empty()) << c.output;
        }
    }
    EXPECT_FALSE(terminal_started());
}

TEST_F(NotificationTask, DialogArgumentsFollowTheProgram)
{
    bus.click("reply");
    // Both scripts are written up front; the first act uses zenity, the dialog the fixture starts
    // with.
    dialog_answers("zenity", "hi\n");
    dialog_answers("kdialog", "hi\n");
    ASSERT_TRUE(act().has_value());
    EXPECT_THAT(recorded("zenity"),
                ElementsAre("--entry", "--title=Reply to Korvex", "--text=Send a reply to this exact session:"));
    // kdialog takes separate option and value arguments where zenity uses --name=value.
    tools.dialog = "kdialog";
    ASSERT_TRUE(act().has_value());
    EXPECT_THAT(recorded("kdialog"),
                ElementsAre("--title", "Reply to Korvex", "--inputbox", "Send a reply to this exact session:"));
    EXPECT_EQ(submitted.size(), 2U);
}

TEST_F(NotificationTask, WithoutADialogReplyOpensTheSession)
{
    // With no dialog program, Reply falls back to attaching a terminal to the session.
    tools.dialog.reset();
    bus.click("reply");
    ASSERT_TRUE(act().has_value());
    EXPECT_THAT(terminal_args(), ElementsAre("-e", "korvex", "attach", "--surface", "codex", "thread-1"));
    EXPECT_TRUE(submitted.empty());
}

TEST_F(NotificationTask, AFailedDeliveryOpensTheSessionSilently)
{
    bus.click("reply");
    dialog_answers("zenity", "hello\n");
    // Nothing serves the gRPC port beside the server URL: the delivery fails and the terminal opens.
    EXPECT_EQ(task_output(), "");
    EXPECT_THAT(terminal_args(), ElementsAre("-e", "korvex", "attach", "--surface", "codex", "thread-1"));

    // The same path through act: a refused delivery is recorded once and still opens the terminal.
    submit_succeeds = false;
    std::filesystem::remove(dir / "terminal.done");
    ASSERT_TRUE(act().has_value());
    EXPECT_EQ(submitted.size(), 1U);
    EXPECT_TRUE(terminal_started());
}

TEST_F(NotificationTask, AFailedDeliveryWithoutATerminalIsReported)
{
    // With no terminal to fall back on, the failed delivery becomes the reported error.
    tools.terminal.reset();
    bus.click("reply");
    dialog_answers("zenity", "hello\n");
    EXPECT_EQ(task_output(), "korvex-desktop: notification action failed for session=<redacted>: "
                             "no supported terminal is available for exact attach\n");
}

TEST_F(NotificationTask, OpenWithoutAnOpenSurfaceIsReported)
{
    // Without an open surface, the open action cannot build an attach command.
    notification.target.open_surface.reset();
    bus.click("open");
    EXPECT_EQ(task_output(), "korvex-desktop: notification action failed for session=<redacted>: "
                             "exact open unavailable: unsupported assistant surface\n");
}

TEST_F(NotificationTask, TheDialogIsKilledWhenItTakesTooLong)
{
    bus.click("reply");
    // exec keeps the PID that was written, so the recorded PID belongs to the sleeping process
    // that the timeout has to kill.
    testing::write_executable(bin / "zenity", "#!/bin/sh\necho $$ > '" + (dir / "zenity.pid").string() + "'\nexec sleep 60\n");
    const std::string out = task_output({.notification = 10s, .reply_dialog = 400ms});
    EXPECT_EQ(out, "korvex-desktop: notification action failed for session=<redacted>: reply dialog timed out\n");
    EXPECT_TRUE(submitted.empty());
    pid_t pid = 0;
    std::ifstream(dir / "zenity.pid") >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testing::process_ends(pid, 5s));
}

TEST_F(NotificationTask, AMissingDialogProgramIsALaunchFailure)
{
    // The tools name kdialog, but no script for it was written to bin.
    tools.dialog = "kdialog"; // probed at start-up, gone since
    bus.click("reply");
    const auto result = act();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "launch kdialog");
    EXPECT_FALSE(terminal_started());
}

} // namespace
} // namespace korvex
