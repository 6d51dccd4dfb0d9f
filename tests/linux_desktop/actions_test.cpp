#include "linux_desktop/actions.hpp"

#include "common/http_test_server.hpp"
#include "common/test_support.hpp"
#include "common/tool_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace korvex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::ScopedEnv;
using testing::TempDir;

// Spawns the coroutine with a future, then runs the context until it has no work left. restart is
// needed because a context that ran out of work in an earlier call stays stopped, and run would
// return at once. get rethrows any exception the coroutine threw.
template <class T> T run_on(asio::io_context& io, asio::awaitable<T> operation)
{
    auto done = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.restart();
    io.run();
    return done.get();
}

// Splits on newlines without keeping a trailing empty line: "a\nb\n" and "a\nb" both give
// {"a","b"}, and "" gives nothing. Once no newline remains, find returns npos, substr takes the
// rest, and start jumps to the end.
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

// The thread id holds a space, and the expected argument rows keep "thread 1" as a single line, so
// the id must reach the terminal as one argument.
const ExactSessionTarget CODEX_TARGET{.thread_id = "thread 1", .reply_surface = "codex", .open_surface = "codex"};

// Stand-ins on a test PATH record what they were started with; the platform is the real one.
class TrayActions : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path bin = dir / "bin";
    ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
    asio::io_context io;
    LinuxPlatform platform;
    // Starts with every tool reported present; tests then change or clear the terminal kind or the
    // systemctl flag to reach a branch.
    ToolProbe tools = testing::every_tool();
    // Filled by the stop lambda in handle; stop_result starts as success, and a test may set an
    // error that the outcome must carry back.
    std::vector<std::string> stop_requests;
    Result<void> stop_result;

    void SetUp() override
    {
        std::filesystem::create_directories(bin);
        for (const auto* program : {"x-terminal-emulator", "gnome-terminal", "konsole", "kitty", "alacritty"}) {
            record(program);
        }
        record("systemctl");
    }

    // A stand-in that records its arguments in {program}.log and then touches {program}.done.
    void record(const std::string& program, const std::string& then = "exit 0")
    {
        testing::write_recording_tool(bin / program, dir / (program + ".log"),
                                      "touch '" + (dir / (program + ".done")).string() + "'\n" + then);
    }

    // The arguments of the program's run, waiting (as long as any wait of the tests) for a detached
    // one to finish recording: a loaded machine may take seconds to start it.
    std::optional<std::vector<std::string>> started(const std::string& program)
    {
        const auto done = dir / (program + ".done");
        // Waits on the marker rather than the log, because a detached program may still be
        // writing. On timeout the result is nullopt, which fails an EXPECT_EQ against any argument
        // list.
        if (!testing::eventually([&] { return std::filesystem::exists(done); })) {
            return std::nullopt;
        }
        return lines_of(testing::read_file(dir / (program + ".log")));
    }

    bool nothing_started()
    {
        // The fixed pause gives a wrongly started program time to touch its marker before the
        // folder is scanned; the first marker found fails the test.
        std::this_thread::sleep_for(200ms);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.path().extension() == ".done") {
                ADD_FAILURE() << "started: " << entry.path().stem();
                return false;
            }
        }
        return true;
    }

    Result<TrayActionOutcome> handle(TrayAction action)
    {
        // Records each URL it is asked to stop and returns stop_result as it stands. A test can
        // then check both that the handler passed its server URL and that the handler hands the
        // error back.
        StopServerOperation stop = [this](const std::string& url) -> asio::awaitable<Result<void>> {
            stop_requests.push_back(url);
            co_return stop_result;
        };
        // Each call runs to the end on the fixture's context. Calls share the fixture's state, so
        // tests that repeat actions must clear the logs between calls.
        return run_on(io, handle_tray_action(platform, tools, "http://127.0.0.1:8765/", std::move(action), stop));
    }
};

TrayAction open_session(ExactSessionTarget target)
{
    return tray_action::OpenSession{std::move(target)};
}

TEST_F(TrayActions, EveryTerminalGetsItsOwnArgumentRow)
{
    struct Row {
        TerminalKind kind;
        std::string program;
        std::vector<std::string> separator;
    };
    const std::vector<Row> rows = {
        {TerminalKind::XTerminalEmulator, "x-terminal-emulator", {"-e"}},
        {TerminalKind::GnomeTerminal, "gnome-terminal", {"--"}},
        {TerminalKind::Konsole, "konsole", {"-e"}},
        {TerminalKind::Kitty, "kitty", {}},
        {TerminalKind::Alacritty, "alacritty", {"-e"}},
    };
    const std::vector<std::pair<TrayAction, std::vector<std::string>>> actions = {
        {open_session(CODEX_TARGET), {"korvex", "attach", "--surface", "codex", "thread 1"}},
        {TrayAction(tray_action::OpenTui{}), {"korvex"}},
        {TrayAction(tray_action::Diagnostics{}), {"korvex", "doctor"}},
        {TrayAction(tray_action::RepairHooks{}), {"korvex", "hooks", "register"}},
    };
    // Every terminal is crossed with every action. The expected arguments are the row's separator
    // followed by the command; for example, konsole with OpenTui expects "-e" and then the single
    // program name, while kitty's list is the command alone.
    for (const auto& row : rows) {
        tools.terminal = row.kind;
        for (const auto& [action, command] : actions) {
            // Removes the previous action's log and marker, so that started waits for this run's
            // marker instead of returning the last one at once.
            std::filesystem::remove(dir / (row.program + ".log"));
            std::filesystem::remove(dir / (row.program + ".done"));
            const auto outcome = handle(action);
            ASSERT_TRUE(outcome.has_value()) << row.program;
            EXPECT_FALSE(outcome->quit);
            auto expected = row.separator;
            expected.insert(expected.end(), command.begin(), command.end());
            EXPECT_EQ(started(row.program), expected) << row.program;
        }
    }
}

TEST_F(TrayActions, OpeningASessionChecksTheSurfaceFirst)
{
    // Without an open surface the session cannot be opened exactly. This is checked before the
    // terminal, so the same message comes back even after the terminal is cleared below.
    ExactSessionTarget no_surface = CODEX_TARGET;
    no_surface.open_surface.reset();
    auto outcome = handle(open_session(no_surface));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "exact open unavailable: unsupported assistant surface");

    tools.terminal.reset();
    outcome = handle(open_session(no_surface));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "exact open unavailable: unsupported assistant surface");

    // With a surface but no terminal, the exact attach fails with its own message, while the other
    // three actions share a shorter one.
    outcome = handle(open_session(CODEX_TARGET));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "no supported terminal is available for exact attach");

    for (const TrayAction& action :
         {TrayAction(tray_action::OpenTui{}), TrayAction(tray_action::Diagnostics{}), TrayAction(tray_action::RepairHooks{})}) {
        outcome = handle(action);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message(), "no supported terminal is available");
    }
    // None of these refusals may start any program.
    EXPECT_TRUE(nothing_started());
}

TEST_F(TrayActions, ATerminalThatCannotStartIsALaunchFailure)
{
    std::filesystem::remove(bin / "konsole");
    ScopedEnv only_bin{"PATH", bin.string()};
    tools.terminal = TerminalKind::Konsole;
    for (const auto& action : {open_session(CODEX_TARGET), TrayAction(tray_action::OpenTui{})}) {
        const auto outcome = handle(action);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().message(), "launch konsole");
    }
}

TEST_F(TrayActions, RestartServerRunsSystemctlAndJudgesItsStatus)
{
    auto outcome = handle(TrayAction(tray_action::RestartServer{}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->quit);
    EXPECT_THAT(started("systemctl"), ::testing::Optional(ElementsAre("--user", "restart", "korvex.service")));

    record("systemctl", "echo 'Failed to restart korvex.service' >&2\nexit 5");
    outcome = handle(TrayAction(tray_action::RestartServer{}));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "systemctl failed to restart korvex.service");

    // With systemctl gone from PATH, a launch failure is reported even though tools still says
    // systemctl is present.
    std::filesystem::remove(bin / "systemctl");
    ScopedEnv only_bin{"PATH", bin.string()};
    outcome = handle(TrayAction(tray_action::RestartServer{}));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "launch systemctl");
}

TEST_F(TrayActions, RestartServerWithoutSystemctlStartsNothing)
{
    // Here the probe says systemctl is missing, so the handler refuses before trying to start
    // anything.
    tools.systemctl = false;
    const auto outcome = handle(TrayAction(tray_action::RestartServer{}));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "systemctl is unavailable; cannot restart korvex.service");
    EXPECT_TRUE(nothing_started());
}

TEST_F(TrayActions, StopServerAwaitsTheGivenOperation)
{
    auto outcome = handle(TrayAction(tray_action::StopServer{}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->quit);
    EXPECT_THAT(stop_requests, ElementsAre("http://127.0.0.1:8765/"));

    // An error with a context layer above its cause. Comparing whole errors checks that the
    // handler neither adds nor drops a layer.
    stop_result = std::unexpected(Error("connection refused").context("stop configured Korvex server"));
    outcome = handle(TrayAction(tray_action::StopServer{}));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), stop_result.error()); // unchanged, chain and all
}

TEST_F(TrayActions, QuitCompanionOnlyReportsQuit)
{
    // Quitting only sets the quit flag: the stop operation is not called and no program starts.
    const auto outcome = handle(TrayAction(tray_action::QuitCompanion{}));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->quit);
    EXPECT_TRUE(stop_requests.empty());
    EXPECT_TRUE(nothing_started());
}

// The shutdown request against a real local HTTP server.
class StopConfiguredServer : public ::testing::Test {
protected:
    testing::WithoutProxies without_proxies;
    testing::HttpTestServer server;
    asio::io_context io;

    static testing::HttpTestResponse answer(int status)
    {
        testing::HttpTestResponse response;
        response.status = status;
        return response;
    }

    // HTTP_TIMEOUT_SECS is the default bound; the no-answer test passes 300 ms so that a silent
    // server fails quickly.
    Result<void> stop(const std::string& url, std::chrono::milliseconds timeout = HTTP_TIMEOUT_SECS)
    {
        return run_on(io, stop_configured_server_within(url, timeout));
    }
};

TEST_F(StopConfiguredServer, PostsNullToTheShutdownPath)
{
    // Both 204 and 200 count as success. The base URLs "", "/" and "///" must all post to
    // /desktop/shutdown, and "/base//" must post to /base/desktop/shutdown, so repeated trailing
    // slashes are not doubled into the path.
    server.respond("/desktop/shutdown", answer(204));
    server.respond("/base/desktop/shutdown", answer(200));
    for (const auto* suffix : {"", "/", "///"}) {
        ASSERT_TRUE(run_on(io, stop_configured_server(server.url(suffix))).has_value()) << suffix;
    }
    ASSERT_TRUE(stop(server.url("/base//")).has_value());
    const auto requests = server.requests();
    // Four requests in order: three from the root base URLs and then one from the /base call,
    // which the ternary below relies on.
    ASSERT_EQ(requests.size(), 4U);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].target, i < 3 ? "/desktop/shutdown" : "/base/desktop/shutdown");
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        EXPECT_EQ(requests[i].body, "null");
    }
}

TEST_F(StopConfiguredServer, AnErrorStatusIsARejection)
{
    // The two ends and the middle of the 4xx and 5xx range all map to the same rejection message.
    for (const int status : {400, 404, 500, 599}) {
        server.respond("/desktop/shutdown", answer(status));
        const auto result = stop(server.url());
        ASSERT_FALSE(result.has_value()) << status;
        EXPECT_EQ(result.error().message(), "configured Korvex server rejected shutdown");
    }
}

TEST_F(StopConfiguredServer, NoAnswerIsAFailureToStop)
{
    // A server created and then destroyed leaves a URL whose port no longer listens.
    std::string closed_url;
    {
        testing::HttpTestServer gone;
        closed_url = gone.url();
    }
    auto silent = answer(200);
    silent.never_answer = true;
    server.respond("/desktop/shutdown", silent);
    // A closed port, a server that never answers within 300 ms, and an unparsable URL all give the
    // same top message.
    for (const auto& url : {closed_url, server.url(), std::string("not a url")}) {
        const auto result = stop(url, 300ms);
        ASSERT_FALSE(result.has_value()) << url;
        EXPECT_EQ(result.error().message(), "stop configured Korvex server") << url;
    }
}

} // namespace
} // namespace korvex
